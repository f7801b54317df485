// The window shell on a real X display: the bridge in the page, what the
// view refuses to load, and dialogs answered when the window goes.
#include "platform/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/gui_testing.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::platform::Window;
using lt::platform::WindowOptions;
using lt::testing::page_eval;
using lt::testing::TempDir;

namespace {

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override { LT_REQUIRE_GUI(); }

    // Writes the page into the test's directory, shows a window on it and returns only once the
    // page has loaded, so callers can run scripts in it straight away. The handler serves the
    // calls named in methods.
    std::unique_ptr<Window> open(const std::string& body, lt::platform::BridgeHandler handler,
                                 std::vector<std::string> methods) {
        fs::path page = dir / "page.html";
        lt::testing::write_text(page, "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + body +
                                          "</body></html>");
        WindowOptions o;
        o.title = "shell test";
        o.page_uri = lt::file_url(page);
        o.methods = std::move(methods);
        o.handler = std::move(handler);
        o.geometry = {1200, 800, 0, 0};
        auto w = std::make_unique<Window>(std::move(o));
        w->show();
        lt::testing::wait_for_page(*w);
        return w;
    }

    TempDir dir;
};

TEST_F(WindowShell, CallsRunTogetherOnWorkerThreads) {
    // Each call waits until all three have arrived: calls served one after
    // another would never get there.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<bool> on_gui{false};
    const auto gui = std::this_thread::get_id();
    // The handler captures the locals above by reference. They are declared before the window and
    // therefore outlive it.
    auto w = open(
        "", [&](const std::string& method, const std::string& args) {
            // The thread is only noted here and checked at the end, when all three calls have
            // returned.
            if (std::this_thread::get_id() == gui) on_gui = true;
            std::unique_lock lock(mu);
            ++arrived;
            cv.notify_all();
            // The last arrival wakes the others. If calls were served one by one, the first would
            // wait out its 10 seconds alone and report ok as false, so the test fails instead of
            // hanging.
            bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 3; });
            // The arguments arrive as the text of one JSON array, whatever their number: meet(1)
            // gives [1], and meet('zwei', 'ß') gives both strings in order.
            return Json{{"ok", all}, {"method", method}, {"args", Json::parse(args)}}.dump();
        },
        {"meet"});
    // Promise.all returns results in the order of the calls, not of their completion, so r[0]
    // belongs to meet(1) whichever worker finishes first.
    Json r = page_eval(*w, "const a = window.lumotrek.api;"
                           "return await Promise.all([a.meet(1), a.meet('zwei', 'ß'), a.meet({n: [3]})]);");
    ASSERT_EQ(r.size(), 3u) << r.dump();
    // Key order is the page's business; compare the values.
    EXPECT_EQ(nlohmann::json::parse(r[0].dump()), nlohmann::json::parse(R"({"ok":true,"method":"meet","args":[1]})"));
    EXPECT_EQ(r[1]["args"], (Json{"zwei", "ß"}));
    EXPECT_EQ(r[2]["args"], Json::parse(R"([{"n":[3]}])"));
    EXPECT_FALSE(on_gui);
}

// An exception in the handler reaches the page as a resolved promise with ok false and the
// exception's text, not as a rejection. That is why the script can await boom() without a catch.
TEST_F(WindowShell, FailuresSettleAsOkFalse) {
    auto w = open(
        "", [](const std::string& method, const std::string&) -> std::string {
            if (method == "boom") throw std::runtime_error("kaputt");
            return "{\"ok\":true}";
        },
        {"boom", "fine"});
    Json r = page_eval(*w, "const a = window.lumotrek.api;"
                           // The page cannot swap the bridge's methods.
                           "try { a.fine = () => 'fake'; } catch (e) {}"
                           "try { window.lumotrek = null; } catch (e) {}"
                           "return [await a.boom(), await window.lumotrek.api.fine(), Object.keys(a)];");
    // Key order is the page's business; compare the values.
    EXPECT_EQ(nlohmann::json::parse(r[0].dump()), nlohmann::json::parse(R"({"ok":false,"error":"kaputt"})"));
    EXPECT_EQ(r[1], (Json{{"ok", true}}));
    EXPECT_EQ(r[2], (Json{"boom", "fine"}));
}

TEST_F(WindowShell, ViewStaysOnItsPage) {
    lt::testing::write_text(dir / "other.html", "<html><body>other</body></html>");
    const std::string other = lt::file_url(dir / "other.html");
    auto w = open("<a id='l' href='" + other + "'>x</a><a id='n' target='_blank' href='" + other + "'>y</a>",
                  [](const std::string&, const std::string&) { return std::string("{\"ok\":true}"); }, {"ping"});
    const std::string page = w->current_uri();
    // The number of top-level windows is the baseline for the cases that try to open a new one,
    // since such a window would leave this view's address unchanged.
    const size_t windows = lt::testing::toplevels().size();
    struct Case {
        const char* what;
        // Dumping the address as JSON yields a quoted and escaped string that is also a valid
        // JavaScript literal.
        std::string script;
    } cases[] = {
        {"location to another file", "location.href = " + Json(other).dump() + ";"},
        {"location to the web", "location.href = 'https://example.invalid/';"},
        {"link click", "document.getElementById('l').click();"},
        {"link to a new window", "document.getElementById('n').click();"},
        {"window.open", "window.open(" + Json(other).dump() + ");"},
        {"form submit", "const f = document.createElement('form'); f.action = " + Json(other).dump() +
                            "; document.body.appendChild(f); f.submit();"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page_eval(*w, c.script + " return true;");
        // Navigation starts after the script has returned, so the loop is run for a while to let a
        // wrong one happen before the address is compared.
        lt::testing::pump_for(std::chrono::milliseconds(400));
        EXPECT_EQ(w->current_uri(), page);
        EXPECT_EQ(lt::testing::toplevels().size(), windows);
        // An unchanged address is not enough: the ping shows that the page's script and the bridge
        // are still working after the refused attempt.
        EXPECT_EQ(page_eval(*w, "return await window.lumotrek.api.ping();"), (Json{{"ok", true}}));
    }
    // A jump within the page is no navigation away: the bridge still answers.
    page_eval(*w, "location.hash = '#unten'; return true;");
    lt::testing::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(w->current_uri(), page + "#unten");
    EXPECT_EQ(page_eval(*w, "return await window.lumotrek.api.ping();"), (Json{{"ok", true}}));
}

TEST_F(WindowShell, DialogWaitingOnWorkerIsAnsweredWhenTheWindowCloses) {
    bool closing_ran = false;
    fs::path page = dir / "page.html";
    lt::testing::write_text(page, "<html><body></body></html>");
    WindowOptions o;
    o.title = "shell test";
    o.page_uri = lt::file_url(page);
    o.on_closing = [&] { closing_ran = true; };
    Window w(std::move(o));
    w.show();
    std::atomic<bool> answered{false};
    // The placeholder makes the later check for an empty result meaningful, because only a
    // returned dialog call can have replaced it.
    std::vector<std::string> result{"unset"};
    std::thread worker([&] {
        lt::platform::FileDialog d;
        d.title = "Datei öffnen";
        result = w.run_file_dialog(d);
        // Set after result has been stored, so the main thread, which waits for this flag, does
        // not go on while the dialog call is still under way.
        answered = true;
    });
    ASSERT_NE(lt::testing::wait_for_file_dialog(), nullptr);
    w.close();
    // The main thread has to keep the event loop running here. Joining the worker straight away
    // would block the very thread that must close the window and answer the dialog.
    bool done = lt::platform::pump_until([&] { return answered && !w.is_open(); }, std::chrono::seconds(10));
    if (!done) worker.detach();  // a hang must fail the test, not stall it
    else worker.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(closing_ran);
    EXPECT_FALSE(w.is_open());
    // After the window has gone, dialogs answer at once.
    result = {"unset"};
    // Nothing runs the event loop during this join, so the call can only return if it answers
    // without the GUI thread.
    std::thread late([&] { result = w.run_file_dialog({}); });
    late.join();
    EXPECT_TRUE(result.empty());
}

// Each letter becomes a bracket pair with both cases, while the star, the dot and digits stay as
// they are: "*.mp4" keeps its plain 4.
TEST(CaselessPattern, MatchesEitherCase) {
    EXPECT_EQ(lt::platform::caseless_pattern("*.gpx"), "*.[gG][pP][xX]");
    EXPECT_EQ(lt::platform::caseless_pattern("*.mp4"), "*.[mM][pP]4");
    EXPECT_EQ(lt::platform::caseless_pattern("*"), "*");
}

}  // namespace
