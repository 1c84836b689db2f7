/*
 * Holds the debug-audio rules that need no thread, and the file writing. Echo figures and cut
 * requests feed CutRules, which keeps at most one pending cut and releases it when due, subject to
 * the spacing. The caller reports a capture actually made through on_captured, which decides
 * whether the end of the call still deserves one. A finished capture is then written as a WAV and
 * JSON pair, handed on as an event, or both.
 */
#include "voice/audio_control/debug_audio.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/log.hpp"

namespace zelko::voice::engine {

DebugAudioStep debug_audio_step(bool debug_on, bool call_owner, bool pipeline_open, bool recorder_running) {
  using Kind = DebugAudioStep::Kind;
  if (debug_on && call_owner) {
    if (pipeline_open && !recorder_running) return {Kind::Start, false, false};
    if (!pipeline_open && recorder_running) return {Kind::Stop, false, false};
    return {};
  }
  if (!recorder_running) return {};
  // Reached when debug audio is off or the call is gone. Switching debug off in mid-call gives
  // final = false; the call leaving gives final = true, which permits a last capture.
  return {Kind::Stop, pipeline_open, !call_owner};
}

void on_debug_capture(const DebugSettings& settings, DebugCapture capture,
                      const std::function<void(EngineEvent)>& emit,
                      std::chrono::system_clock::time_point now) {
  constexpr std::string_view kCaptureTarget = "zelko_client::voice::engine";
  if (settings.dir) {
    // Writing comes first because the event below moves the capture away. A failed write is only
    // logged, so the upload still goes ahead.
    if (auto path = debugaudio::write_capture_pair(*settings.dir, capture, now)) {
      ZLOG_INFO(kCaptureTarget, "audio debug: written", log::field("path", path->string()));
    } else {
      ZLOG_WARN(kCaptureTarget, "audio debug: could not write", log::field("error", path.error().display()));
    }
  }
  if (settings.upload && emit) emit(event::DebugAudioWritten{std::move(capture)});
}

}  // namespace zelko::voice::engine

namespace zelko::voice::debugaudio {

using engine::CaptureReason;
using namespace std::chrono_literals;

Duration cut_delay(CaptureReason reason) {
  switch (reason) {
    case CaptureReason::Leaking:
    case CaptureReason::Unremoved:
      return 5s;
    case CaptureReason::CallEnd:
      return 0s;
    case CaptureReason::HeardEcho:
    case CaptureReason::FriendHeard:
    case CaptureReason::Dev:
      return 2s;
  }
  return 2s;
}

// Triggers fire on a rising edge, not on a level: leaking figures of no, yes, yes, no, yes give
// two triggers. prev_ outlives the call, so trouble that spans two drains is not counted twice. If
// both figures rise in one frame, only Leaking is reported.
std::vector<CaptureReason> CutRules::on_frames(std::span<const FrameFigures> frames, Instant drain_start) {
  std::vector<CaptureReason> triggers;
  for (const auto& f : frames) {
    std::optional<CaptureReason> trigger;
    if (f.leaking && !prev_.leaking) {
      trigger = CaptureReason::Leaking;
    } else if (f.unremoved && !prev_.unremoved) {
      trigger = CaptureReason::Unremoved;
    }
    // Must come before the continue: frames without a trigger also have to be remembered, or a
    // figure that fell and rose again would be missed.
    prev_ = f;
    if (!trigger) continue;
    trouble_ = true;
    triggers.push_back(*trigger);
    // The first cut to become pending keeps its reason and time; later triggers are still returned
    // and still set trouble_.
    if (!pending_) pending_ = {*trigger, drain_start + cut_delay(*trigger)};
  }
  return triggers;
}

void CutRules::on_cut_request(CaptureReason reason, Instant now) {
  if (!pending_) pending_ = {reason, now + cut_delay(reason)};
}

std::optional<CaptureReason> CutRules::take_due(Instant now) {
  if (!pending_ || now < pending_->second) return std::nullopt;
  const CaptureReason reason = pending_->first;
  // Cleared before the spacing test, so a cut that comes too soon is dropped, not postponed. After
  // a cut at 0 s, one due at 100 s is lost and one due at 120 s is allowed. A drop leaves trouble_
  // set, so on_stop can still ask for a capture.
  pending_.reset();
  if (!spacing_allows(now)) return std::nullopt;
  last_cut_ = now;
  return reason;
}

std::optional<CaptureReason> CutRules::on_stop(bool call_ended, Instant now) const {
  if (call_ended && trouble_ && spacing_allows(now)) return CaptureReason::CallEnd;
  return std::nullopt;
}

std::string capture_stamp(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const std::time_t t = secs > 0 ? static_cast<std::time_t>(secs) : 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Where a file is written before it takes its name: a reader of the folder
// never finds a capture half written.
std::filesystem::path partial(const std::filesystem::path& path) {
  // Staying in the same folder keeps the later rename within one file system. "a.wav" becomes
  // ".a.wav.partial".
  return path.parent_path() / fmt::format(".{}.partial", path.filename().string());
}

// The whole file under its partial name, flushed and closed; on any failure
// nothing of it is left. Errors name the file it is to become.
Result<void> write_partial(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path aside = partial(path);
  std::FILE* f = std::fopen(aside.c_str(), "wb");
  if (f == nullptr) return std::unexpected(Error::from_os(errno, path.string()));
  int failure = 0;
  const auto failed = [&failure] { failure = errno != 0 ? errno : EIO; };
  // Cleared so that a failure which sets no errno is reported as EIO and not as some older error.
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failed();
  if (failure == 0 && std::fflush(f) != 0) failed();
  // Closing happens even after a failed write, to free the handle, and can itself report a write
  // error. The first failure is the one kept.
  if (std::fclose(f) != 0 && failure == 0) failed();
  if (failure == 0) return {};
  std::error_code ignored;
  std::filesystem::remove(aside, ignored);
  return std::unexpected(Error::from_os(failure, path.string()));
}

}  // namespace

Result<std::filesystem::path> write_capture_pair(const std::filesystem::path& folder,
                                                 const engine::DebugCapture& capture,
                                                 std::chrono::system_clock::time_point when) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::from_os(ec.value(), folder.string()));
  const std::string base =
      capture_stamp(when) + "-" + std::string(engine::capture_reason_text(capture.reason));
  const std::filesystem::path wav = folder / (base + ".wav");
  const std::filesystem::path json = folder / (base + ".json");
  // Both whole, or neither there: each is written aside and named only once both are.
  std::error_code ignored;
  if (auto r = write_partial(wav, capture.wav); !r) return std::unexpected(r.error());
  if (auto r = write_partial(json, capture.json); !r) {
    // Only the WAV needs removing here: write_partial has already cleared up its own JSON file.
    std::filesystem::remove(partial(wav), ignored);
    return std::unexpected(r.error());
  }
  // Follows the rename being tried, so that the error names the file that failed.
  const std::filesystem::path* named = &wav;
  std::filesystem::rename(partial(wav), wav, ec);
  if (!ec) {
    named = &json;
    std::filesystem::rename(partial(json), json, ec);
    // The WAV already has its final name by now, so it must go too, or a lone half of the pair
    // would remain.
    if (ec) std::filesystem::remove(wav, ignored);
  }
  if (ec) {
    std::filesystem::remove(partial(wav), ignored);
    std::filesystem::remove(partial(json), ignored);
    return std::unexpected(Error::from_os(ec.value(), named->string()));
  }
  return wav;
}

}  // namespace zelko::voice::debugaudio
