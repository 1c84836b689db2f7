/*
 * Checks how a voice thread gets its priority raised and put back, how an engine holds the
 * process's priority while its audio is open, and how the program in front is labelled. The thread
 * tests pass boost_thread_with a set of fake operations that log what they are asked, run it on a
 * short-lived thread, and read the log after the join, because the undoing happens as that thread
 * ends. The hold tests count the raises and restores that reach a CountedPriorityHold through an
 * AudioPriorityHold. One test sets a process-wide environment variable and clears it again at its
 * end.
 */
#include "voice/priority/boost.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "voice/call_audio/foreground_app.hpp"

namespace zelko::voice::engine {
namespace {

// Thread priority operations that write down what they were asked to do.
struct FakeThreadOps {
  // Guards calls. note() locks it and it is not recursive, so code that already holds it must not
  // call note().
  std::mutex mutex;
  std::vector<std::string> calls;
  bool join_ok = false;
  // nullopt stands for a priority that cannot be read.
  std::optional<int> priority = 0;
  bool set_ok = true;

  void note(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  // The lambdas capture this, so the fake must outlive the guards built from them. The tests join
  // the boosted thread while the fake is still in scope.
  ThreadBoostOps ops() {
    ThreadBoostOps o;
    o.join_audio_task = [this]() -> std::optional<std::function<void()>> {
      note("join");
      if (!join_ok) return std::nullopt;
      // The log length just after "join" numbers the matching undo: a join logged first yields
      // "leave 1", one logged second yields "leave 2".
      const std::size_t n = calls.size();
      return [this, n] { note("leave " + std::to_string(n)); };
    };
    o.read_priority = [this] { return priority; };
    o.set_above_normal = [this] {
      note("raise");
      return set_ok;
    };
    o.restore_priority = [this](int p) { note("restore " + std::to_string(p)); };
    o.thread_name = [] { return std::string("zelko-voice-tx"); };
    return o;
  }
};

TEST(VoiceThreadBoost, KindsAndWhatEachUndoes) {
  struct Case {
    const char* what;
    bool join_ok;
    std::optional<int> priority;
    bool set_ok;
    std::string_view kind;
    std::vector<std::string> calls;  // including what the thread's end undoes
  };
  // A refused join leads to reading the priority, which is not logged, and then to the raise. With
  // -2 read, the log is join, raise, and "restore -2" at the thread's end. An unreadable priority
  // stops before the raise, and a refused raise leaves nothing to restore.
  const Case cases[] = {
      {"audio task joined", true, 0, true, "realtime", {"join", "leave 1"}},
      {"above normal instead", false, -2, true, "above normal", {"join", "raise", "restore -2"}},
      {"priority unreadable", false, std::nullopt, true, "none", {"join"}},
      {"raise refused", false, 0, false, "none", {"join", "raise"}},
  };
  for (const auto& c : cases) {
    FakeThreadOps fake;
    fake.join_ok = c.join_ok;
    fake.priority = c.priority;
    fake.set_ok = c.set_ok;
    std::optional<std::string_view> kind;
    // Joining waits for the thread's own cleanup too, so the undo entries are in the log and it
    // can be read without the lock.
    std::thread([&] { kind = boost_thread_with(fake.ops()); }).join();
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(fake.calls, c.calls) << c.what;
  }
}

TEST(VoiceThreadBoost, ASecondBoostUndoesTheFirstGuard) {
  FakeThreadOps fake;
  fake.join_ok = true;
  std::vector<std::string> before_end;
  std::thread([&] {
    boost_thread_with(fake.ops());
    boost_thread_with(fake.ops());
    // This lock ends with the lambda, before the thread's remaining guard logs its undo through
    // the same mutex.
    std::lock_guard lock(fake.mutex);
    before_end = fake.calls;
  }).join();
  // The second join comes before the first leave, so the thread does not drop back between the two
  // boosts.
  EXPECT_EQ(before_end, (std::vector<std::string>{"join", "join", "leave 1"}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"join", "join", "leave 1", "leave 2"}));
}

TEST(VoiceThreadBoost, SwitchedOffTouchesNothing) {
  ::setenv("ZELKO_NO_VOICE_BOOST", "1", 1);
  FakeThreadOps fake;
  fake.join_ok = true;
  // Starts with a value, so the check below passes only if the call itself returned nullopt.
  std::optional<std::string_view> kind = "unset";
  std::thread([&] { kind = boost_thread_with(fake.ops()); }).join();
  EXPECT_FALSE(kind.has_value());
  EXPECT_TRUE(fake.calls.empty());

  int raises = 0;
  platform::CountedPriorityHold process(
      {[&]() -> Result<int> { return ++raises; }, [](int) -> Result<void> { return {}; }});
  AudioPriorityHold audio(process);
  audio.on_open();
  EXPECT_FALSE(audio.holding());
  EXPECT_EQ(raises, 0);
  ::unsetenv("ZELKO_NO_VOICE_BOOST");
}

TEST(AudioPriorityHoldTest, OneHoldPerEngineAlsoWhenRefused) {
  int raises = 0;
  std::vector<int> restored;
  bool refuse = false;
  platform::CountedPriorityHold process({[&]() -> Result<int> {
                                           ++raises;
                                           if (refuse) return fail("Operation not permitted (os error 1)");
                                           return 0;
                                         },
                                         [&](int v) -> Result<void> {
                                           restored.push_back(v);
                                           return {};
                                         }});
  {
    AudioPriorityHold engine(process);
    engine.on_open();
    engine.on_open();  // a reopen while held takes no second hold
    EXPECT_EQ(process.holders(), 1u);
    engine.release();
    // The 0 returned by the raise is what the restore receives.
    EXPECT_EQ(restored, std::vector<int>{0});
    engine.on_open();
  }  // the end of the engine gives back a hold still kept
  EXPECT_EQ(process.holders(), 0u);
  // One raise for each of the two holds taken; the reopen while held added none.
  EXPECT_EQ(raises, 2);

  refuse = true;
  AudioPriorityHold engine(process);
  engine.on_open();
  EXPECT_TRUE(engine.holding());  // a refused hold still counts and is given back
  EXPECT_EQ(process.holders(), 1u);
  engine.release();
  EXPECT_EQ(process.holders(), 0u);
  // Still the two restores from above: giving back a refused hold lowers the count but restores
  // nothing.
  EXPECT_EQ(restored.size(), 2u);
}

TEST(ForegroundLabel, NamesTheProgramInFront) {
  using platform::ForegroundProcess;
  struct Case {
    std::optional<ForegroundProcess> fg;
    const char* label;
  };
  // Pid 0 gives "?" even with a path. The name comparison ignores case, and both slash and
  // backslash end a directory.
  const Case cases[] = {
      {std::nullopt, "?"},
      {ForegroundProcess{0, false, "/usr/bin/game"}, "?"},
      {ForegroundProcess{42, true, "/usr/bin/bash"}, "Zelko"},
      {ForegroundProcess{42, false, "/opt/zelko/ZELKO-CALL"}, "Zelko"},  // another copy of us
      {ForegroundProcess{42, false, "C:\\Games\\Game.exe"}, "Game.exe"},
      {ForegroundProcess{42, false, "/usr/bin/game"}, "game"},
      {ForegroundProcess{42, false, ""}, "?"},  // unreadable
  };
  for (const auto& c : cases)
    EXPECT_EQ(stream::capture::foreground_label(c.fg, "zelko-call"), c.label) << "row " << (&c - cases);
  EXPECT_EQ(stream::capture::foreground_label(ForegroundProcess{42, false, "/x/"}, ""), "?");
}

}  // namespace
}  // namespace zelko::voice::engine
