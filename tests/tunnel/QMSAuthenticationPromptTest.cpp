// Authentication prompts: the request's answer/cancel rules, the worker's wait with its 120 s
// time-out (manual clock) and stop test, the hand-off to the main thread by notification with a
// responder thread answering, and the keyboard-interactive callback.

#include "tunnel/QMSAuthenticationPrompter.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "support/TempHome.h"
#include "tunnel/TunnelTestSupport.h"

using foundation::Array;
using foundation::Dictionary;
using Responses = std::vector<std::string>;

namespace {

// Builds prompts in the shape the requests carry, a dictionary with "text" and "echo" for each.
// The tests also use it for the expected value when they compare what a responder saw.
Array promptList(std::initializer_list<std::pair<const char *, bool>> items) {
    Array out;
    for (auto &[text, echo] : items) out.push_back(Dictionary{{"text", text}, {"echo", echo}});
    return out;
}

// Receives prompt notifications on the main thread and hands each request to a responder
// thread, which acts on it as the test says; records whether cancellation handlers ran.
class Responder {
public:
    using Action = std::function<void(QMSSSHAuthenticationRequest &)>;
    // The observer runs on the main thread and only starts a thread for the action, so the main
    // run loop stays free to deliver cancellation handlers while the action works on the request.
    explicit Responder(Action action) : action_(std::move(action)) {
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSSSHAuthenticationPromptNotification, nullptr, [this](const foundation::Notification &n) {
                EXPECT_TRUE(foundation::isMainThread());
                auto request = QMSSSHAuthenticationRequest::fromNotification(n);
                ASSERT_TRUE(request);
                ++posted;
                // Must come before the action's thread starts: a request that is already answered
                // or cancelled refuses a handler, so a quick action would make this return false.
                bool installed = request->installCancellationHandler([this] {
                    EXPECT_TRUE(foundation::isMainThread());
                    ++closed;
                });
                EXPECT_TRUE(installed);
                // Without an action the prompt stays open, which the time-out and stop tests need.
                if (!action_) return;
                // The lambda copies the shared pointer, so the request lives at least as long as
                // the action that uses it.
                threads_.emplace_back([this, request] { action_(*request); });
            });
    }
    // Joining in the destructor's body keeps action_ and the counters alive until the last action
    // has returned; a std::thread destroyed unjoined would end the process.
    ~Responder() {
        for (auto &t : threads_) t.join();
    }
    // Prompts delivered to this observer so far; the count runs on over several prompts in one
    // test.
    std::atomic<int> posted{0};
    // Cancellation handlers run so far. An answered prompt must not add to it, while a cancelled,
    // stopped or timed-out one adds one.
    std::atomic<int> closed{0};

private:
    Action action_;
    foundation::ObserverToken token_;
    std::vector<std::thread> threads_;
};

// answer is a plain optional, written before done is set. A test may read it only after it has
// seen done or joined the worker; nullopt means that no answer was given.
struct WorkerResult {
    std::atomic<bool> done{false};
    std::optional<Responses> answer;
};

// Runs the prompter's request on a worker thread while the main run loop delivers notifications.
std::thread askOnWorker(QMSAuthenticationPrompter &prompter, WorkerResult &result, Array prompts) {
    // The prompts are copied, but prompter and result are held by reference, so both must outlive
    // the thread; the tests join it before either goes out of scope.
    return std::thread([&prompter, &result, prompts] {
        result.answer = prompter.requestAuthenticationInput("server", "Enter the passphrase for the SSH private key.", prompts);
        result.done = true;
    });
}

class PromptTest : public testsupport::TempHomeTest {};

}  // namespace

// Exercises the request alone, with no prompter or worker. The first valid answer or the first
// cancel settles it, and whatever comes later is ignored, including a new cancellation handler.
TEST(AuthenticationRequestTest, AnswerAndCancelRules) {
    auto request = QMSSSHAuthenticationRequest::create("s", "i", promptList({{"Password:", false}, {"OTP:", true}}));
    // The form of create with three arguments leaves the context empty; the one with four, used
    // further down, takes it first.
    EXPECT_EQ(request->connectionContext(), "");
    int handlerRuns = 0;
    EXPECT_TRUE(request->installCancellationHandler([&] { ++handlerRuns; }));
    request->respondWithValues({"only one"});  // wrong count: ignored
    EXPECT_FALSE(request->responseValues());
    // An empty string is a valid value: only the count has to match, here two values for two
    // prompts.
    request->respondWithValues({"pw", ""});
    EXPECT_EQ(request->responseValues(), (Responses{"pw", ""}));
    request->respondWithValues({"other", "x"});  // second answer ignored
    EXPECT_EQ(request->responseValues(), (Responses{"pw", ""}));
    request->cancel();  // answered: ignored
    EXPECT_FALSE(request->isCancelled());
    EXPECT_FALSE(request->installCancellationHandler([] {}));
    // The condition is never true, so this just runs the main loop for 0.05 s. A handler wrongly
    // queued by the ignored cancel would run now and be counted.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(handlerRuns, 0);

    auto cancelled = QMSSSHAuthenticationRequest::create("ctx", "s", "i", promptList({{"PIN:", false}}));
    EXPECT_EQ(cancelled->connectionContext(), "ctx");
    // Shares handlerRuns with the first request. It is still 0 here, so the 1 expected below can
    // come only from this handler.
    EXPECT_TRUE(cancelled->installCancellationHandler([&] { ++handlerRuns; }));
    cancelled->cancel();
    cancelled->cancel();
    cancelled->respondWithValues({"late"});
    EXPECT_TRUE(cancelled->isCancelled());
    EXPECT_FALSE(cancelled->responseValues());
    EXPECT_FALSE(cancelled->installCancellationHandler([] {}));
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return handlerRuns == 1; }, 2));
    // Goes on for another 0.05 s after the first run, so that a second run caused by the second
    // cancel would show up in the count.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(handlerRuns, 1);
    // The deadline is still 10 s ahead, but a cancelled request has no answer to give.
    EXPECT_FALSE(cancelled->waitForResponseUntil(foundation::uptime() + 10, {}));

    // A notification names a request only while it lives.
    foundation::Notification n{QMSSSHAuthenticationPromptNotification, request.get(), {}};
    EXPECT_EQ(QMSSSHAuthenticationRequest::fromNotification(n), request);
    // Drops the last owner. The notification now holds a stale raw pointer, so fromNotification
    // has to find out that the request is gone without reading through it.
    request.reset();
    EXPECT_FALSE(QMSSSHAuthenticationRequest::fromNotification(n));
}

// Follows one prompt all the way: the worker asks, the main thread delivers the notification, a
// responder thread answers and the worker returns the values.
TEST_F(PromptTest, AnswerFromAResponderThreadReachesTheWorker) {
    std::atomic<bool> stop{false};
    QMSAuthenticationPrompter prompter(stop);
    prompter.setDisplayContext("Connection \"db\" via jump host \"bastion\"");
    // A marker of its own lets the log check below count only the lines of this prompter.
    const std::string marker = tunneltest::uniqueMarker("ctx=promptanswer");
    prompter.setConnectionLogPrefix(marker);
    std::string seenContext, seenInstruction;
    Array seenPrompts;
    // The seen values are stored before respondWithValues, because the answer lets the worker
    // finish and the main thread then reads them.
    Responder responder([&](QMSSSHAuthenticationRequest &r) {
        seenContext = r.connectionContext();
        seenInstruction = r.instruction();
        seenPrompts = r.prompts();
        r.respondWithValues({"secret"});
    });
    WorkerResult result;
    std::thread worker = askOnWorker(prompter, result, promptList({{"Passphrase:", false}}));
    // The main loop has to run here: the prompt is delivered on this thread, so joining the worker
    // at once would leave it waiting for an answer nobody could give.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.done.load(); }, 10));
    worker.join();
    EXPECT_EQ(result.answer, (Responses{"secret"}));
    EXPECT_EQ(responder.posted, 1);
    EXPECT_EQ(seenContext, "Connection \"db\" via jump host \"bastion\"");
    EXPECT_EQ(seenInstruction, "Enter the passphrase for the SSH private key.");
    EXPECT_EQ(seenPrompts, promptList({{"Passphrase:", false}}));
    EXPECT_FALSE(stop);
    EXPECT_FALSE(prompter.authenticationTimedOut());
    // The open request is forgotten once the call has returned.
    EXPECT_FALSE(prompter.currentAuthenticationRequest());
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    // Submitting an answer does not run the cancellation handler, even after the loop has had time
    // for it.
    EXPECT_EQ(responder.closed, 0);
    auto lines = tunneltest::loggedLines(marker + " event=authentication_prompt");
    // The searched text is also the start of "event=authentication_prompt_result", so it matches
    // two lines: the prompt first, then its result.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find("count=1"), std::string::npos);
    EXPECT_NE(lines[1].message.find("outcome=submitted"), std::string::npos);
}

// A dismissal sets the shared stop flag as well as leaving the answer empty. This is what sets it
// apart from a time-out, which leaves the flag alone.
TEST_F(PromptTest, DismissedPromptStopsTheTransport) {
    std::atomic<bool> stop{false};
    QMSAuthenticationPrompter prompter(stop);
    const std::string marker = tunneltest::uniqueMarker("ctx=promptcancel");
    prompter.setLogContext(marker);
    Responder responder([](QMSSSHAuthenticationRequest &r) { r.cancel(); });
    WorkerResult result;
    std::thread worker = askOnWorker(prompter, result, promptList({{"Password:", false}}));
    // The worker's end and the cancellation handler come from different threads in no fixed order,
    // so the loop waits for both.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.done && responder.closed == 1; }, 10));
    worker.join();
    EXPECT_FALSE(result.answer);
    EXPECT_TRUE(stop);
    EXPECT_FALSE(prompter.authenticationTimedOut());
    EXPECT_EQ(tunneltest::loggedLines(marker + " event=authentication_prompt_result count=1 outcome=cancelled").size(), 1u);
}

TEST_F(PromptTest, UnansweredPromptTimesOutAfter120SecondsOnTheProcessClock) {
    tunneltest::StandardErrorLog log;
    foundation::ManualClockScope clock;
    std::atomic<bool> stop{false};
    QMSAuthenticationPrompter prompter(stop);
    prompter.setLogContext("ctx=prompttimeout");
    // Holding the request here keeps it alive after the prompter has dropped it, so its state can
    // be checked at the end.
    std::shared_ptr<QMSSSHAuthenticationRequest> shown;
    Responder responder(nullptr);
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSSSHAuthenticationPromptNotification, nullptr,
        [&](const foundation::Notification &n) { shown = QMSSSHAuthenticationRequest::fromNotification(n); });
    WorkerResult result;
    std::thread worker = askOnWorker(prompter, result, promptList({{"Password:", false}}));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return shown != nullptr; }, 10));
    // Step the clock so the worker's 100 ms polls keep running; it must hold out until 120 s.
    double advanced = 0;
    // Steps of 0.1 reach about 119.8, which is below 119.85, so one more follows and the clock
    // stops near 119.9, just short of the deadline. The limit lies midway between two steps, so
    // the rounding of the repeated additions cannot change their number.
    while (advanced < 119.85) {
        clock->advance(0.1);
        advanced += 0.1;
        foundation::RunLoop::main().runOnce();
    }
    // Gives the worker a tenth of a second of real time to react to the clock as it stands; giving
    // up too early would show in the next check.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_FALSE(result.done);
    // Past the deadline the worker gives up at its next poll (however late the thread runs).
    auto realDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The process clock is under manual control here, so the loop is bounded by the steady clock,
    // at 20 s of real time.
    while (!result.done && std::chrono::steady_clock::now() < realDeadline) {
        // Keeps stepping until the worker is done, since one step past the deadline might fall
        // before the worker looks at the clock again.
        clock->advance(0.1);
        foundation::RunLoop::main().runUntil([&] { return result.done.load(); }, 0.02);
    }
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.done && responder.closed == 1; }, 10));
    worker.join();
    EXPECT_FALSE(result.answer);
    EXPECT_TRUE(prompter.authenticationTimedOut());
    EXPECT_FALSE(stop);  // a time-out is not a dismissal
    EXPECT_TRUE(shown->isTimedOut());
    // A timed-out request is settled like a cancelled one, so a late answer is dropped.
    shown->respondWithValues({"too late"});
    EXPECT_FALSE(shown->responseValues());
    EXPECT_EQ(log.count("ctx=prompttimeout event=authentication_prompt_result count=1 outcome=timeout"), 1u);
}

// Covers two ways to end an open prompt from outside: setting the flag, which the worker finds by
// polling, and cancelling the current request through the prompter.
TEST_F(PromptTest, StopWhilePromptIsOpenWakesTheWorkerAndClosesThePrompt) {
    std::atomic<bool> stop{false};
    QMSAuthenticationPrompter prompter(stop);
    Responder responder(nullptr);
    WorkerResult result;
    std::thread worker = askOnWorker(prompter, result, promptList({{"Password:", false}}));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return responder.posted == 1; }, 10));
    auto stoppedAt = std::chrono::steady_clock::now();
    stop = true;  // only the flag: the 100 ms poll must notice it
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.done.load(); }, 5));
    // Measured in real time. The bound is four polls of 100 ms, which leaves room for a slow
    // thread but would catch a worker that waits for the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::milliseconds(400));
    worker.join();
    EXPECT_FALSE(result.answer);
    // Noticing the flag also closes the prompt, so no dialog stays open for a worker that has
    // left.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return responder.closed == 1; }, 2));

    // The transport's stop cancels the open request directly.
    stop = false;
    // A fresh result is needed because done in the first one is already true; posted and closed go
    // on counting, so the second prompt is number 2.
    WorkerResult second;
    std::thread again = askOnWorker(prompter, second, promptList({{"Password:", false}}));
    // Waiting for the notification makes sure there is an open request for cancelCurrentRequest to
    // cancel.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return responder.posted == 2; }, 10));
    prompter.cancelCurrentRequest();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return second.done && responder.closed == 2; }, 5));
    again.join();
}

// These calls are made straight on the main thread, since they must return at once. One that did
// wait would block the loop that has to deliver its prompt.
TEST_F(PromptTest, WorkersThatMustNotAskGetNothingWithoutANotification) {
    Responder responder([](QMSSSHAuthenticationRequest &r) { r.respondWithValues({"x"}); });
    std::atomic<bool> stop{false};
    // The second argument marks a prompter that may not ask; stop is false here, so it alone
    // causes the refusal. The other prompter may ask, but its flag is already set.
    QMSAuthenticationPrompter secondary(stop, true);
    EXPECT_FALSE(secondary.requestAuthenticationInput("", "Enter the passphrase for the SSH private key.",
                                                      promptList({{"Passphrase:", false}})));
    std::atomic<bool> stopped{true};
    QMSAuthenticationPrompter stoppedPrompter(stopped);
    EXPECT_FALSE(stoppedPrompter.requestAuthenticationInput("", "", promptList({{"Passphrase:", false}})));
    // Lets a notification that was queued by mistake be delivered before the count is checked.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(responder.posted, 0);
}

TEST_F(PromptTest, KeyboardInteractiveCallback) {
    std::atomic<bool> stop{false};
    QMSAuthenticationPrompter prompter(stop);
    const std::string marker = tunneltest::uniqueMarker("ctx=kbdint");
    prompter.setLogContext(marker);
    // The callback receives the address of this pointer, as libssh2 passes a session's abstract
    // value, and finds the prompter through it.
    void *abstract = &prompter;
    Array seen;
    std::string seenName, seenInstruction;
    Responder responder([&](QMSSSHAuthenticationRequest &r) {
        seen = r.prompts();
        seenName = r.serverName();
        seenInstruction = r.instruction();
        r.respondWithValues({"123456", "p\xC3\xA4ss"});
    });

    // No prompts: logged as auto_continue, nothing posted.
    QMSLibSSH2KeyboardInteractiveCallback("n", 1, "i", 1, 0, nullptr, nullptr, &abstract);
    // More than 32 prompts: no answers, no log, nothing posted.
    std::vector<LIBSSH2_USERAUTH_KBDINT_PROMPT> many(33);
    std::vector<LIBSSH2_USERAUTH_KBDINT_RESPONSE> manyResponses(33);
    QMSLibSSH2KeyboardInteractiveCallback("n", 1, "i", 1, 33, many.data(), manyResponses.data(), &abstract);
    // A negative count is refused in the same way as one above the limit.
    QMSLibSSH2KeyboardInteractiveCallback("n", 1, "i", 1, -1, many.data(), manyResponses.data(), &abstract);
    for (auto &r : manyResponses) EXPECT_EQ(r.text, nullptr);
    // No prompter: nothing at all.
    void *none = nullptr;
    // Two forms of a missing prompter: a slot that holds null, and no slot at all.
    QMSLibSSH2KeyboardInteractiveCallback("n", 1, "i", 1, 1, many.data(), manyResponses.data(), &none);
    QMSLibSSH2KeyboardInteractiveCallback("n", 1, "i", 1, 1, many.data(), manyResponses.data(), nullptr);
    // Only the call with no prompts counted as a round. The refused counts and the calls without a
    // prompter did not, so the real prompt below is round 2.
    EXPECT_EQ(prompter.keyboardInteractiveRound(), 1u);

    char code[] = "Verification code: ";
    // Two bytes that are not valid UTF-8. The prompt reaches the request with an empty text but
    // keeps its place, so the answers still line up with the server's prompts.
    char bad[] = "\xff\xfe";
    LIBSSH2_USERAUTH_KBDINT_PROMPT prompts[2] = {{code, unsigned(std::strlen(code)), 1}, {bad, 2, 0}};
    LIBSSH2_USERAUTH_KBDINT_RESPONSE responses[2] = {};
    std::atomic<bool> done{false};
    // The callback blocks until the answers arrive, so it runs on a worker while this thread
    // delivers the prompt.
    std::thread worker([&] {
        QMSLibSSH2KeyboardInteractiveCallback("Duo", 3, "Answer both", 11, 2, prompts, responses, &abstract);
        done = true;
    });
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return done.load(); }, 10));
    worker.join();
    EXPECT_EQ(responder.posted, 1);
    EXPECT_EQ(seenName, "Duo");
    EXPECT_EQ(seenInstruction, "Answer both");
    EXPECT_EQ(seen, promptList({{"Verification code: ", true}, {"", false}}));
    ASSERT_NE(responses[0].text, nullptr);
    EXPECT_EQ(std::string(responses[0].text, responses[0].length), "123456");
    // The length leaves out the closing NUL, which must be there all the same.
    EXPECT_EQ(responses[0].text[responses[0].length], '\0');
    // Lengths count bytes, not characters: the "a" with two dots is C3 A4 in UTF-8, so this answer
    // is 5 bytes long.
    EXPECT_EQ(std::string(responses[1].text, responses[1].length), "p\xC3\xA4ss");
    // The callback allocates the answers and hands them over to its caller. The test stands in for
    // libssh2 here and has to free them.
    std::free(responses[0].text);
    std::free(responses[1].text);
    EXPECT_EQ(prompter.keyboardInteractiveRound(), 2u);
    auto rounds = tunneltest::loggedLines(marker + " event=authentication_challenge method=keyboard_interactive");
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_NE(rounds[0].message.find("round=1 prompts=0 action=auto_continue"), std::string::npos);
    EXPECT_NE(rounds[1].message.find("round=2 prompts=2 action=prompt"), std::string::npos);
}
