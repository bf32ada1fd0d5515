// The hooks of verdanook-desktop-test-hooks, the window's test build, never
// installed or shipped. Driven by the environment:
//   VERDANOOK_TEST_SCRIPT=<file>    the body of an async function, run once in
//                                   the first app page; its value is printed
//                                   as "VERDANOOK_TEST_RESULT <json>", then the
//                                   app exits (unless VERDANOOK_TEST_STAY)
//   VERDANOOK_TEST_SNAPSHOT=<png>   after the script: the view and, beside it
//                                   as <png>.window.png, the whole window
//   VERDANOOK_TEST_FOREIGN          a foreign page is forced past the
//                                   navigation lock once the app page is up;
//                                   the script runs there instead
//   VERDANOOK_TEST_STAY             the app keeps running after the script
//   VERDANOOK_TEST_AUTOMATION       a WebDriver session may drive the view
// It prints "VERDANOOK_TEST_READY <uri>" once the app page has loaded and
// "VERDANOOK_TEST_RUN_EVENT exit-requested|exit", serves two test pages
// under /__test/, and answers three commands of its own: test_say {line}
// (printed as "VERDANOOK_TEST_SAY <line>"), test_emit {events} and
// test_window_buttons (where the window's own buttons are).
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/shell/page_bridge.h"
#include "apps/desktop/shell/window_hooks.h"
#include "common/json_parse.h"
#include "common/json_write.h"

namespace verdanook::desktop::shell {
namespace {

namespace json = common::json;

// Printed at once: the web process's console output is buffered when it goes
// to a pipe, so a test follows the page through these lines.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A sandboxed frame's origin is opaque, so 'self' would not name its script.
constexpr std::string_view kTestPagePolicy = "default-src 'none'; script-src verdanook://localhost/__test/";
constexpr std::string_view kFrameHtml = "<!doctype html><title>frame</title><script src=\"/__test/frame.js\"></script>";
// A subframe that tries both ways to command the backend, then tells its
// parent it is done and whether its own window had the handler.
constexpr std::string_view kFrameJs = R"js(
const say = (line) => ({cmd: "test_say", args: {line}});
let direct = "absent";
try {
  const handler = window.webkit?.messageHandlers?.verdanook;
  if (handler) {
    handler.postMessage(say("from-frame"));
    direct = "posted";
  }
} catch (error) {
  direct = "threw: " + error;
}
parent.postMessage({verdanookCommand: "frame-1", message: say("from-frame-relay")}, "*");
parent.postMessage({frameDone: direct}, "*");
)js";

const ExtraAsset kTestPages[] = {
    {{"/__test/frame.html", "text/html", bytes_of(kFrameHtml)}, kTestPagePolicy},
    {{"/__test/frame.js", "text/javascript", bytes_of(kFrameJs)}, kTestPagePolicy},
};

class TestHooks final : public WindowHooks {
 public:
  explicit TestHooks(WindowControl& window) : window_(window) {
    if (const char* path = g_getenv("VERDANOOK_TEST_SCRIPT")) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      script_ = text.str();
    }
    if (const char* path = g_getenv("VERDANOOK_TEST_SNAPSHOT")) snapshot_path_ = path;
    foreign_ = g_getenv("VERDANOOK_TEST_FOREIGN") != nullptr;
    stay_ = g_getenv("VERDANOOK_TEST_STAY") != nullptr;
    automation_ = g_getenv("VERDANOOK_TEST_AUTOMATION") != nullptr;
  }

  WindowSettings settings() const override { return {automation_, true}; }

  // A WebDriver session (WebKitWebDriver) drives the window's one view: the
  // session asks for a view and gets the app's own, already on the app page.
  void context_created(WebKitWebContext* context) override {
    if (!automation_) return;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "verdanook-desktop");
                       webkit_application_info_set_version(info, 1, 0, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer hooks) -> WebKitWebView* {
                                          return static_cast<TestHooks*>(hooks)->window_.view();
                                        }),
                                        self);
                     }),
                     this);
  }

  const ExtraAsset* asset(std::string_view path) const override {
    for (const ExtraAsset& page : kTestPages) {
      if (page.asset.path == path) return &page;
    }
    return nullptr;
  }

  bool let_navigation_through(std::string_view) override { return std::exchange(allow_once_, false); }

  void page_loaded(std::string_view uri) override {
    const bool app_page = is_app_uri(uri);
    if (app_page && !ready_) {
      ready_ = true;
      say("VERDANOOK_TEST_READY " + std::string(uri));
      if (foreign_ && window_.view() != nullptr) {
        allow_once_ = true;
        webkit_web_view_load_html(window_.view(), "<!doctype html><title>foreign</title><p>a foreign page</p>",
                                  "http://attacker.example/");
        return;
      }
    }
    if (!script_.empty() && !script_started_ && (app_page || foreign_)) run_script();
  }

  bool command(std::string_view name, std::string_view args_json, const Resolver& resolve) override {
    if (name == "test_say") {
      auto doc = json::parse(args_json.empty() ? "{}" : args_json);
      const json::Value* line = doc ? doc->find_last("line") : nullptr;
      say("VERDANOOK_TEST_SAY " + std::string(line != nullptr ? line->text() : ""));
      resolve({true, "null"});
      return true;
    }
    if (name == "test_emit") {
      test_emit(args_json, resolve);
      return true;
    }
    if (name == "test_window_buttons") {
      resolve({true, window_buttons()});
      return true;
    }
    return false;
  }

  void run_event(Dispatcher::RunEvent event) override {
    say(event == Dispatcher::RunEvent::ExitRequested ? "VERDANOOK_TEST_RUN_EVENT exit-requested"
                                                     : "VERDANOOK_TEST_RUN_EVENT exit");
  }

 private:
  // {events: [[name, payload JSON text], ...]} emitted from a worker that
  // this command then joins: emit must not wait for the main thread.
  void test_emit(std::string_view args_json, const Resolver& resolve) {
    auto doc = json::parse(args_json.empty() ? "{}" : args_json);
    std::vector<std::pair<std::string, std::string>> events;
    if (doc) {
      if (const json::Value* list = doc->find_last("events")) {
        for (const json::Value& item : list->items()) {
          if (item.items().size() == 2) {
            events.emplace_back(std::string(item.items()[0].text()), std::string(item.items()[1].text()));
          }
        }
      }
    }
    std::string failures;
    std::thread worker([&] {
      for (auto& [event, payload] : events) {
        if (auto r = window_.app().emit(event, payload); !r) failures += r.error() + ";";
      }
    });
    worker.join();
    std::string value;
    if (failures.empty()) {
      value = "null";
    } else {
      (void)json::append_string(value, failures);
    }
    resolve({failures.empty(), value});
  }

  // The window's own buttons as the window lays them out, in its logical
  // pixels (the page's CSS pixels): [{x, y, width, height}, ...].
  std::string window_buttons() {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    GtkWidget* top = window_.toplevel();
    std::vector<GtkWidget*> stack;
    if (top != nullptr) stack.push_back(top);
    while (!stack.empty()) {
      GtkWidget* widget = stack.back();
      stack.pop_back();
      int x = 0, y = 0;
      if (GTK_IS_BUTTON(widget) && gtk_widget_is_visible(widget) &&
          gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y)) {
        const auto at_least_zero = [](int n) { return static_cast<uint64_t>(std::max(n, 0)); };
        writer.begin_object();
        writer.key("x").unsigned_integer(at_least_zero(x));
        writer.key("y").unsigned_integer(at_least_zero(y));
        writer.key("width").unsigned_integer(at_least_zero(gtk_widget_get_allocated_width(widget)));
        writer.key("height").unsigned_integer(at_least_zero(gtk_widget_get_allocated_height(widget)));
        writer.end_object();
      }
      // The page's view draws its own controls; GTK's are elsewhere.
      // The header bar's window buttons are its internal children.
      if (GTK_IS_CONTAINER(widget) && !WEBKIT_IS_WEB_VIEW(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            +[](GtkWidget* child, gpointer into) { static_cast<std::vector<GtkWidget*>*>(into)->push_back(child); },
            &stack);
      }
    }
    writer.end_array();
    if (!writer.finish()) return "[]";
    return out;
  }

  void run_script() {
    script_started_ = true;
    if (window_.view() == nullptr) return;
    webkit_web_view_call_async_javascript_function(window_.view(), script_.data(), static_cast<gssize>(script_.size()),
                                                   nullptr, nullptr, nullptr, nullptr, &TestHooks::script_done, this);
  }

  static void script_done(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<TestHooks*>(self_ptr);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      say(std::string("VERDANOOK_TEST_ERROR ") + (error != nullptr ? error->message : "?"));
      g_clear_error(&error);
    } else {
      char* text = jsc_value_to_json(value, 0);
      say(std::string("VERDANOOK_TEST_RESULT ") + (text != nullptr ? text : "undefined"));
      g_free(text);
      g_object_unref(value);
    }
    if (!self->snapshot_path_.empty() && self->window_.view() != nullptr) {
      webkit_web_view_get_snapshot(self->window_.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                   nullptr, &TestHooks::snapshot_done, self);
      return;
    }
    if (!self->stay_) self->window_.request_exit();
  }

  static void snapshot_done(GObject* view, GAsyncResult* shot, gpointer self_ptr) {
    auto* self = static_cast<TestHooks*>(self_ptr);
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), shot, nullptr);
    if (surface != nullptr) {
      cairo_surface_write_to_png(surface, self->snapshot_path_.c_str());
      cairo_surface_destroy(surface);
      // The whole window as the X server shows it: the page with the window
      // buttons over it.
      GtkWidget* toplevel = self->window_.toplevel();
      if (GdkWindow* drawn = toplevel != nullptr ? gtk_widget_get_window(toplevel) : nullptr) {
        GdkPixbuf* pixels =
            gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn));
        if (pixels != nullptr) {
          const std::string path = self->snapshot_path_ + ".window.png";
          gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
          g_object_unref(pixels);
        }
      }
      say("VERDANOOK_TEST_SNAPSHOT written");
    } else {
      say("VERDANOOK_TEST_SNAPSHOT failed");
    }
    if (!self->stay_) self->window_.request_exit();
  }

  WindowControl& window_;
  std::string script_;
  std::string snapshot_path_;
  bool foreign_ = false;
  bool stay_ = false;
  bool automation_ = false;
  bool allow_once_ = false;  // the forced foreign navigation passes the lock once
  bool ready_ = false;
  bool script_started_ = false;
};

}  // namespace

std::unique_ptr<WindowHooks> make_window_hooks(WindowControl& window) { return std::make_unique<TestHooks>(window); }

}  // namespace verdanook::desktop::shell
