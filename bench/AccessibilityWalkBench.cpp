// A screen reader walking a long log table over the accessibility bus (at-spi2-core on a private
// session bus, the toolkit on a private Xvfb): the reader, on a thread of its own as another
// process would be, asks the table for its child count, then for each row its child at that
// index, the row's name, states and index in its parent, as a reader reading down a list does.
//
//   Walk/500, Walk/2000  a table of that many log rows (time, level, source, message), scrolled to
//                        its top: walk_s (the whole walk), per_row_us (what one row costs: the
//                        same for 500 and 2000 rows when nothing is quadratic), and
//                        max_main_stall_ms, the longest the main thread was late for a 10 ms
//                        timer meanwhile (the window stays responsive while a reader walks)

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/accessibility/AccessibilityBridge.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "support/AccessibilityBusFixture.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

// Serves as both data source and delegate. Each cell's text is computed from its row number alone,
// so nothing is stored per row and two runs of the same size show the same table.
class LogRows : public TableViewDataSource, public TableViewDelegate {
public:
    explicit LogRows(int count) : count(count) {}
    int count;
    int numberOfRows(TableView &) override { return count; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *column, int row) override {
        std::string text;
        // The offset of 10 keeps the seconds between 10 and 59, two digits without padding; the
        // fraction is not padded. Row 1234 gives 1234 % 50 = 34, so "12:00:44.234", and row 5
        // gives "12:00:15.5".
        if (column->identifier() == "time") text = "12:00:" + std::to_string(10 + row % 50) + "." + std::to_string(row % 1000);
        else if (column->identifier() == "level") text = row % 7 ? "Info" : "Error";
        else if (column->identifier() == "source") text = "tunnel-" + std::to_string(row % 12);
        else text = "Line " + std::to_string(row) + ": forwarded 127.0.0.1:" + std::to_string(18000 + row % 500) + " to the server";
        auto cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), 18});
        auto label = TextField::labelWithString(text);
        // Inset by 2 at each side and 1 above and below: in a 120 wide column the label is 116 by
        // 16 inside a 120 by 18 cell.
        label->setFrame({2, 1, column->width() - 4, 16});
        cell->addSubview(label);
        cell->setTextField(label);
        return cell;
    }
};

// Blocks the calling thread for up to 30000 ms. Errors are not reported, only a null return, so
// callers must test the reply and unref a non-null one. A floating params, as g_variant_new
// returns, is consumed by the call.
GVariant *call(GDBusConnection *bus, const std::string &name, const std::string &path, const char *iface, const char *method,
               GVariant *params = nullptr) {
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                       nullptr, nullptr);
}

// Empty means there is no such child: either the call failed or the reply was the null object's
// path. The reader's search stops going through an object's children at the first empty result.
std::string childPath(GDBusConnection *bus, const std::string &name, const std::string &path, int index) {
    GVariant *reply = call(bus, name, path, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", index));
    if (!reply) return {};
    const char *child = nullptr;
    // The & formats lend pointers into the reply instead of copying, so the path has to be in a
    // std::string before the unref below. The child's bus name is skipped, since later calls go to
    // the same name.
    g_variant_get(reply, "((&s&o))", nullptr, &child);
    std::string out = child ? child : "";
    g_variant_unref(reply);
    return out == "/org/a11y/atspi/null" ? std::string() : out;
}

// Gives -1 when the call fails, which makes the reader's row loop run zero times.
int childCount(GDBusConnection *bus, const std::string &name, const std::string &path) {
    GVariant *reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"));
    if (!reply) return -1;
    GVariant *value = nullptr;
    // Properties.Get wraps its result in a variant; unpacking it yields a new reference, so the
    // value and the reply each need their own unref.
    g_variant_get(reply, "(v)", &value);
    const int n = g_variant_get_int32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return n;
}

// A failed call gives 0, which does not match the role searched for, so the search just moves on.
std::uint32_t roleAt(GDBusConnection *bus, const std::string &name, const std::string &path) {
    GVariant *reply = call(bus, name, path, "org.a11y.atspi.Accessible", "GetRole");
    if (!reply) return 0;
    guint32 role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    return role;
}

// What a reader asks of one row.
bool readRow(GDBusConnection *bus, const std::string &name, const std::string &table, int index) {
    const std::string row = childPath(bus, name, table, index);
    if (row.empty()) return false;
    // The calls run one after another and all three are made even if the first fails. With
    // GetChildAtIndex above, a row costs four blocking round trips.
    GVariant *replies[] = {
        call(bus, name, row, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name")),
        call(bus, name, row, "org.a11y.atspi.Accessible", "GetState"),
        call(bus, name, row, "org.a11y.atspi.Accessible", "GetIndexInParent"),
    };
    bool ok = true;
    for (GVariant *reply : replies) {
        // A null reply clears ok but does not leave the loop, so the remaining replies are still
        // released.
        ok = ok && reply;
        if (reply) g_variant_unref(reply);
    }
    return ok;
}

void BM_Walk(benchmark::State &state) {
    const int rows = int(state.range(0));
    testsupport::XvfbDisplay xvfb;
    testsupport::AccessibilityBusFixture bus;
    if (!xvfb.start(1400, 900) || !bus.start()) {
        state.SkipWithError("no Xvfb or no accessibility bus");
        return;
    }
    auto backend = display::connectDisplay(xvfb.name());
    if (!backend) {
        state.SkipWithError("no display");
        return;
    }
    auto &loop = foundation::RunLoop::main();
    // Either outcome ends the wait, as does the limit of 20, so registration has to be tested
    // again afterwards.
    loop.runUntil([] { return accessibility::Bridge::isRegistered() || accessibility::Bridge::foundNoBus(); }, 20);
    if (!accessibility::Bridge::isRegistered()) {
        state.SkipWithError("the bridge did not register");
        return;
    }
    auto window = Window::make({100, 100, 900, 600});
    window->setTitle("Logs");
    auto content = View::make({0, 0, 900, 600});
    window->setContentView(content);
    auto scroll = std::make_shared<ScrollView>(Rect{10, 10, 880, 580});
    auto table = std::make_shared<TableView>(Rect{0, 0, 880, 580});
    // Only the first entry names std::pair; the element type is deduced from it and the others
    // convert to it. The widths add up to 860, within the table's 880.
    for (auto [id, width] : {std::pair{"time", 120.0}, {"level", 60.0}, {"source", 120.0}, {"message", 560.0}}) {
        auto column = std::make_shared<TableColumn>(id);
        column->setTitle(id);
        column->setWidth(width);
        table->addTableColumn(column);
    }
    auto data = std::make_shared<LogRows>(rows);
    table->setDataSource(data);
    table->setDelegate(data);
    table->setAccessibilityLabel("Logs");
    scroll->setDocumentView(table);
    content->addSubview(scroll);
    table->reloadData();
    window->makeKeyAndOrderFront();
    // The condition is never true, so the loop runs for the full 0.5 and handles pending window
    // work before anything is timed.
    loop.runUntil([] { return false; }, 0.5);

    // Fetched on the main thread before the reader starts; the reader only refers to these
    // strings, which outlive its join.
    const std::string address = bus.address(), name = accessibility::Bridge::busName();
    for (auto _ : state) {
        // done and read are atomic because both threads may touch them during the walk.
        // walkSeconds is a plain double: the reader writes it and the main thread reads it only
        // after join.
        std::atomic<bool> done{false};
        std::atomic<int> read{0};
        double walkSeconds = 0;
        std::thread reader([&] {
            GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
                address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection) {
                // The table: breadth first from the application.
                std::string tablePath;
                // Entries are visited by index because push_back may move the vector's storage.
                // The search is bounded to 50 objects and the first 8 children of each, and the
                // root itself is never tested for its role.
                std::vector<std::string> queue{"/org/a11y/atspi/accessible/root"};
                for (size_t i = 0; i < queue.size() && tablePath.empty() && i < 50; ++i) {
                    if (i > 0 && roleAt(connection, name, queue[i]) == 55) tablePath = queue[i];
                    for (int c = 0; c < 8 && tablePath.empty(); ++c) {
                        auto child = childPath(connection, name, queue[i], c);
                        if (child.empty()) break;
                        queue.push_back(child);
                    }
                }
                // Started after the search, so walk_s covers the child count and the rows but not
                // connecting or finding the table.
                const auto start = std::chrono::steady_clock::now();
                const int count = tablePath.empty() ? 0 : childCount(connection, name, tablePath);
                // readRow's bool adds 1 or 0: a failed row adds to the time but not to the rows
                // read.
                for (int i = 0; i < count; ++i) read += readRow(connection, name, tablePath, i);
                walkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                g_object_unref(connection);
            }
            // Set outside the connection test, so a failed connection also ends the main thread's
            // wait.
            done = true;
        });
        // The main thread meanwhile: a 10 ms timer, and how late it fires.
        double maxStall = 0;
        auto last = std::chrono::steady_clock::now();
        auto timer = foundation::Timer::scheduled(0.01, true, [&](foundation::Timer &) {
            const auto now = std::chrono::steady_clock::now();
            // A firing 47 ms after the previous one counts as 37 ms late. Early firings give a
            // negative value, which the starting 0 outweighs.
            maxStall = std::max(maxStall, std::chrono::duration<double>(now - last).count() - 0.01);
            last = now;
        });
        loop.runUntil([&] { return done.load(); }, 600);
        // The callback refers to locals of this iteration, so the timer must stop before they go
        // out of scope.
        timer->invalidate();
        reader.join();
        state.counters["rows_read"] = read.load();
        state.counters["walk_s"] = walkSeconds;
        // Averaged over rows read successfully, and 0 when there were none: 500 rows in 0.25 s
        // give 500.
        state.counters["per_row_us"] = read.load() ? walkSeconds / read.load() * 1e6 : 0;
        state.counters["max_main_stall_ms"] = maxStall * 1000;
    }
    window->close();
    loop.runUntil([] { return false; }, 0.3);
    backend->disconnect();
}
// Each Arg arrives as state.range(0), the row count. One iteration means one complete walk per
// size, so the counters describe that walk.
BENCHMARK(BM_Walk)->Arg(500)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
