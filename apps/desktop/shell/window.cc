#include "apps/desktop/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/assets/asset_table.h"
#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/dispatcher.h"
#include "apps/desktop/backend/framework_args.h"
#include "apps/desktop/shell/main_queue.h"
#include "apps/desktop/shell/page_bridge.h"
#include "apps/desktop/shell/page_budget.h"
#include "common/json_write.h"
#include "common/utf8.h"

#ifdef VERDANOOK_TEST_HOOKS
#include <cairo.h>

#include <fstream>
#include <sstream>
#endif

namespace verdanook::desktop::shell {
namespace {

namespace json = common::json;

constexpr char kTitle[] = "Verdanook";
constexpr int kWidth = 1280, kHeight = 820;
constexpr int kMinWidth = 920, kMinHeight = 620;
constexpr char kHandlerName[] = "verdanook";
constexpr char kRefusedOrigin[] = "command refused: the page is not the app's own";
constexpr std::string_view kDeliveryFunction = "window.__VERDANOOK_IPC__.deliver(name, JSON.parse(payload));";

// The title bar floats over the page: only the window buttons show, on a
// transparent strip at the top-left corner.
constexpr char kTitlebarCss[] =
    "headerbar.verdanook-titlebar { background: transparent; background-image: none; box-shadow: none;"
    " border: none; min-height: 0; padding: 6px 8px; }";

// One command answer owed to the page. Owned by whoever answers; answered and
// released on the main thread only (WebKit objects are not thread-safe).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Takes the reply whole: a planet answer may be hundreds of megabytes, so
  // its envelope is built in its own buffer, which (with the answer's budget
  // claim) is let go as soon as the page's string holds the bytes.
  void answer(Reply r) {
    std::string envelope = envelope_json(std::move(r));
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    std::string().swap(envelope);
    r.hold.reset();
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class Window;

#ifdef VERDANOOK_TEST_HOOKS
// Test-only: run a script in the page, print its result, take a snapshot,
// force a foreign page in, emit events from a worker. Never in the shipped
// executable.
struct TestHooks {
  std::string script;
  std::string snapshot_path;
  bool foreign = false;
  bool stay = false;
  bool allow_once = false;  // the forced foreign navigation passes the lock once
  bool ready = false;
  bool script_started = false;

  static TestHooks from_environment() {
    TestHooks hooks;
    if (const char* path = g_getenv("VERDANOOK_TEST_SCRIPT")) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      hooks.script = text.str();
    }
    if (const char* path = g_getenv("VERDANOOK_TEST_SNAPSHOT")) hooks.snapshot_path = path;
    hooks.foreign = g_getenv("VERDANOOK_TEST_FOREIGN") != nullptr;
    hooks.stay = g_getenv("VERDANOOK_TEST_STAY") != nullptr;
    return hooks;
  }
};

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
#endif

// One delivery script in flight: its bytes count against the page's budget
// until the page has run it.
struct Delivery {
  std::shared_ptr<PageBudget> budget;
  std::size_t bytes;

  static void done(GObject* view, GAsyncResult* result, gpointer self) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(self));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    g_clear_error(&error);
    delivery->budget->release(delivery->bytes);
  }
};

class Window final : public AppHandle {
 public:
  Window() : queue_(std::make_shared<MainQueue>()), main_thread_(std::this_thread::get_id()) {}
  ~Window() override {
    budget_->close();
    dispatcher_.reset();
    queue_->close();
    if (last_press_ != nullptr) gdk_event_free(last_press_);
    for (guint id : signal_sources_) g_source_remove(id);
  }

  std::expected<void, std::string> build();
  void run();

  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    // The texts travel as GVariant strings, which must be UTF-8.
    if (!common::is_valid_utf8(event)) return std::unexpected("event name: not UTF-8");
    if (!common::is_valid_utf8(payload_json)) return std::unexpected("event payload: not UTF-8");
    if (page_gone_.load()) return std::unexpected("the window is closed");
    const std::size_t bytes = event.size() + payload_json.size();
    budget_->add(bytes);
    bool queued = queue_->post([this, name = std::string(event), payload = std::move(payload_json), bytes] {
      if (view_ == nullptr) return budget_->release(bytes);
      // One function body for every event, compiled once; the event comes
      // as its arguments, as data.
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(name.c_str()));
      g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
      GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
      webkit_web_view_call_async_javascript_function(view_, kDeliveryFunction.data(),
                                                     static_cast<gssize>(kDeliveryFunction.size()), values, nullptr,
                                                     nullptr, nullptr, &Delivery::done, new Delivery{budget_, bytes});
      g_variant_unref(values);
    });
    if (!queued) {
      budget_->release(bytes);
      return std::unexpected("the window is closed");
    }
    return {};
  }

  bool wait_for_page(const std::atomic<bool>& stop) override { return budget_->wait_for_room(stop); }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer pending);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
#ifdef VERDANOOK_TEST_HOOKS
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
#endif

  void dispatch(const CommandMessage& message, std::unique_ptr<PendingReply> pending);
  // The window's own commands; false when `name` is none of them.
  bool framework_command(const CommandMessage& message, std::unique_ptr<PendingReply>& pending);
  void open_dialog(const DialogOptions& options, std::unique_ptr<PendingReply> pending);
  void request_exit();
  void run_event(Dispatcher::RunEvent event);

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<PageBudget> budget_ = std::make_shared<PageBudget>();
  std::thread::id main_thread_;
  std::unique_ptr<Dispatcher> dispatcher_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> page_gone_{false};
  GdkEvent* last_press_ = nullptr;  // the primary press a window drag starts from
  bool exiting_ = false;
  std::vector<guint> signal_sources_;
#ifdef VERDANOOK_TEST_HOOKS
  TestHooks hooks_ = TestHooks::from_environment();
  void hooks_page_loaded(const char* uri);
  void hooks_run_script();
#endif
};

void Window::serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the app's origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset& asset = lookup_asset(path != nullptr && *path != '\0' ? path : "/");
  // The bytes live in the executable for its whole life: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset.bytes.data(),
                                                             static_cast<gssize>(asset.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  const std::string mime(asset.mime);
  const std::string policy(kContentSecurityPolicy);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  // Only the app's own page may command the backend: a foreign page that got
  // into the view (a followed link, say) would otherwise run commands.
  const char* page = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (page == nullptr || !is_app_uri(page)) {
    webkit_script_message_reply_return_error_message(reply, kRefusedOrigin);
    return TRUE;
  }
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  auto message = read_command_message(text != nullptr ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!message) {
    pending->answer(framework_failure(message.error()));
    return TRUE;
  }
  self->dispatch(*message, std::move(pending));
  return TRUE;
}

void Window::dispatch(const CommandMessage& message, std::unique_ptr<PendingReply> pending) {
  // The resolver runs once: inline for commands that finish on the main
  // thread, on a worker for planet requests, whose answer then travels
  // through the main queue. Should the queue be closed (the app is ending),
  // the answer is dropped and its reply leaks: WebKit objects must not be
  // released off the main thread.
  PendingReply* owed = pending.release();
  Resolver resolve = [owed, queue = queue_, main_thread = main_thread_](Reply reply) {
    if (std::this_thread::get_id() == main_thread) {
      owed->answer(std::move(reply));
      delete owed;
      return;
    }
    queue->post([owed, reply = std::move(reply)]() mutable {
      owed->answer(std::move(reply));
      delete owed;
    });
  };
  if (dispatcher_->dispatch(message.cmd, message.args_json, resolve)) return;
  std::unique_ptr<PendingReply> unanswered(owed);
  if (framework_command(message, unanswered)) return;
  unanswered->answer(command_not_found(message.cmd));
}

bool Window::framework_command(const CommandMessage& message, std::unique_ptr<PendingReply>& pending) {
  const std::string_view name = message.cmd;
  if (name == "window_start_dragging") {
    // Follows the pointer from the press that the page's drag region got;
    // without a press still held there is nothing to follow.
    if (last_press_ != nullptr) {
      const GdkEventButton& press = last_press_->button;
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button),
                                 static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
    }
    pending->answer({true, "null"});
    return true;
  }
  if (name == "dialog_open") {
    auto options = read_dialog_options(message.args_json);
    if (!options) {
      pending->answer(framework_failure(options.error()));
      return true;
    }
    open_dialog(*options, std::move(pending));
    return true;
  }
  if (name == "open_external") {
    auto url = read_external_url(message.args_json);
    if (!url) {
      pending->answer(framework_failure(url.error()));
      return true;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url->c_str(), GDK_CURRENT_TIME, &error)) {
      std::string text = "cannot open " + *url + ": " + (error != nullptr ? error->message : "unknown failure");
      g_clear_error(&error);
      pending->answer(framework_failure(text));
      return true;
    }
    pending->answer({true, "null"});
    return true;
  }
#ifdef VERDANOOK_TEST_HOOKS
  if (name == "test_say") {
    // {line}: printed at once (the web process's console output is buffered
    // when it goes to a pipe), so a test can follow the page's progress.
    auto doc = json::parse(message.args_json.empty() ? "{}" : message.args_json);
    const json::Value* line = doc ? doc->find_last("line") : nullptr;
    say("VERDANOOK_TEST_SAY " + std::string(line != nullptr ? line->text() : ""));
    pending->answer({true, "null"});
    return true;
  }
  if (name == "test_emit") {
    // {events: [[name, payload JSON text], ...]} emitted from a worker that
    // this command then joins: emit must not wait for the main thread.
    auto doc = json::parse(message.args_json.empty() ? "{}" : message.args_json);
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
        if (auto r = emit(event, payload); !r) failures += r.error() + ";";
      }
    });
    worker.join();
    std::string answer;
    if (failures.empty()) {
      answer = "null";
    } else {
      (void)json::append_string(answer, failures);
    }
    pending->answer({failures.empty(), answer});
    return true;
  }
#endif
  return false;
}

void Window::open_dialog(const DialogOptions& options, std::unique_ptr<PendingReply> pending) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.c_str(), GTK_WINDOW(window_),
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options.default_path) gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Answered when the user decides; the main loop keeps running meanwhile.
  g_object_set_data(G_OBJECT(dialog), "verdanook-multiple", GINT_TO_POINTER(options.multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(&Window::on_dialog_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Window::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer pending_ptr) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(pending_ptr));
  const bool multiple = g_object_get_data(G_OBJECT(dialog), "verdanook-multiple") != nullptr;
  std::string value = "null";
  bool ok = true;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::string out;
    json::Writer writer(out);
    if (multiple) writer.begin_array();
    for (GSList* item = names; item != nullptr; item = item->next) {
      writer.string(static_cast<const char*>(item->data));
      if (!multiple) break;
    }
    if (multiple) writer.end_array();
    if (names == nullptr && !multiple) writer.null();
    g_slist_free_full(names, g_free);
    if (auto written = writer.finish(); written) {
      value = std::move(out);
    } else {
      ok = false;
      value.clear();
      (void)json::append_string(value, "the chosen path is not UTF-8: " + written.error().message());
    }
  }
  pending->answer({ok, value});
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self_ptr) {
  [[maybe_unused]] auto* self = static_cast<Window*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
#ifdef VERDANOOK_TEST_HOOKS
      if (self->hooks_.allow_once) {
        self->hooks_.allow_once = false;
        webkit_policy_decision_use(decision);
        return TRUE;
      }
#endif
      // The view shows the app's page and nothing else, in every frame.
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean Window::on_button(GtkWidget*, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (self->last_press_ != nullptr) {
    gdk_event_free(self->last_press_);
    self->last_press_ = nullptr;
  }
  if (event->type == GDK_BUTTON_PRESS) self->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;  // the page gets the press as usual
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->request_exit();
  return TRUE;
}

void Window::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  self->page_gone_.store(true);
  self->budget_->close();
  self->view_ = nullptr;
  self->window_ = nullptr;
  gtk_main_quit();
}

gboolean Window::on_signal(gpointer self) {
  static_cast<Window*>(self)->request_exit();
  return G_SOURCE_CONTINUE;
}

void Window::request_exit() {
  if (exiting_) return;
  exiting_ = true;
  run_event(Dispatcher::RunEvent::ExitRequested);
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

void Window::run_event(Dispatcher::RunEvent event) {
#ifdef VERDANOOK_TEST_HOOKS
  say(event == Dispatcher::RunEvent::ExitRequested ? "VERDANOOK_TEST_RUN_EVENT exit-requested"
                                                   : "VERDANOOK_TEST_RUN_EVENT exit");
#endif
  if (dispatcher_) dispatcher_->run_event(event);
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  [[maybe_unused]] auto* self = static_cast<Window*>(self_ptr);
  if (event != WEBKIT_LOAD_FINISHED) return;
#ifdef VERDANOOK_TEST_HOOKS
  self->hooks_page_loaded(webkit_web_view_get_uri(view));
#else
  (void)view;
#endif
}

#ifdef VERDANOOK_TEST_HOOKS
// A WebDriver session (WebKitWebDriver) drives this window's one view: the
// session asks for a view and gets the app's own, already on the app page.
void Window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "verdanook-desktop");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer window) -> WebKitWebView* {
                     return static_cast<Window*>(window)->view_;
                   }),
                   self_ptr);
}
#endif

std::expected<void, std::string> Window::build() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open display");
  g_set_prgname("verdanook-desktop");
  g_set_application_name(kTitle);

  dispatcher_ = std::make_unique<Dispatcher>(*this);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &Window::serve_asset, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const app_pages[] = {"verdanook://localhost/*", nullptr};
  WebKitUserScript* shim = webkit_user_script_new(std::string(kIpcShim).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
    return std::unexpected("cannot register the command handler");
  }
  g_signal_connect(content, "script-message-with-reply-received::verdanook", G_CALLBACK(&Window::on_message), this);

  gboolean automation = FALSE;
#ifdef VERDANOOK_TEST_HOOKS
  // Only the test build lets a WebDriver in, and only when asked to.
  if (g_getenv("VERDANOOK_TEST_AUTOMATION") != nullptr) {
    automation = TRUE;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Window::on_automation_started), this);
  }
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef VERDANOOK_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Window::on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&Window::on_button), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kTitle);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // No frame of the system's: the page fills the whole window and a
  // transparent header bar with only the window buttons floats over its
  // top-left corner. (A client-side title bar would add its resize borders to
  // the window's size and to its minimum.)
  gtk_window_set_decorated(window, FALSE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kTitlebarCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "verdanook-titlebar");
  gtk_widget_set_halign(bar, GTK_ALIGN_START);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(signal, &Window::on_signal, this));
  }

  webkit_web_view_load_uri(view_, std::string(kAppPage).c_str());
  gtk_widget_show_all(window_);
  return {};
}

void Window::run() {
  gtk_main();
  run_event(Dispatcher::RunEvent::Exit);
}

#ifdef VERDANOOK_TEST_HOOKS
void Window::hooks_page_loaded(const char* uri) {
  const bool app_page = uri != nullptr && is_app_uri(uri);
  if (app_page && !hooks_.ready) {
    hooks_.ready = true;
    say(std::string("VERDANOOK_TEST_READY ") + uri);
    if (hooks_.foreign) {
      hooks_.allow_once = true;
      webkit_web_view_load_html(view_, "<!doctype html><title>foreign</title><p>a foreign page</p>",
                                "http://attacker.example/");
      return;
    }
  }
  if (!hooks_.script.empty() && !hooks_.script_started && (app_page || hooks_.foreign)) hooks_run_script();
}

void Window::hooks_run_script() {
  hooks_.script_started = true;
  webkit_web_view_call_async_javascript_function(
      view_, hooks_.script.data(), static_cast<gssize>(hooks_.script.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<Window*>(self_ptr);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          say(std::string("VERDANOOK_TEST_ERROR ") + (error != nullptr ? error->message : "?"));
          g_clear_error(&error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          say(std::string("VERDANOOK_TEST_RESULT ") + (text != nullptr ? text : "undefined"));
          g_free(text);
          g_object_unref(value);
        }
        if (!self->hooks_.snapshot_path.empty() && self->view_ != nullptr) {
          webkit_web_view_get_snapshot(
              self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
              +[](GObject* view, GAsyncResult* shot, gpointer self_ptr2) {
                auto* me = static_cast<Window*>(self_ptr2);
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), shot, nullptr);
                if (surface != nullptr) {
                  cairo_surface_write_to_png(surface, me->hooks_.snapshot_path.c_str());
                  cairo_surface_destroy(surface);
                  // The whole window as the X server shows it: the page with
                  // the window buttons over it.
                  if (GdkWindow* drawn = me->window_ != nullptr ? gtk_widget_get_window(me->window_) : nullptr) {
                    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn),
                                                                   gdk_window_get_height(drawn));
                    if (pixels != nullptr) {
                      const std::string path = me->hooks_.snapshot_path + ".window.png";
                      gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
                      g_object_unref(pixels);
                    }
                  }
                  say("VERDANOOK_TEST_SNAPSHOT written");
                } else {
                  say("VERDANOOK_TEST_SNAPSHOT failed");
                }
                if (!me->hooks_.stay) me->request_exit();
              },
              self);
          return;
        }
        if (!self->hooks_.stay) self->request_exit();
      },
      this);
}
#endif

}  // namespace

std::expected<void, std::string> run_window() {
  Window window;
  if (auto built = window.build(); !built) return built;
  window.run();
  return {};
}

}  // namespace verdanook::desktop::shell
