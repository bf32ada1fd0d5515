#include "apps/desktop/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <initializer_list>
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
#include "apps/desktop/shell/window_hooks.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace verdanook::desktop::shell {
namespace {

namespace json = common::json;

constexpr char kTitle[] = "Verdanook";
constexpr int kWidth = 1280, kHeight = 820;
constexpr int kMinWidth = 920, kMinHeight = 620;
constexpr char kHandlerName[] = "verdanook";
// What the window's scripts and style sheets are injected into.
constexpr const char* kAppPages[] = {"verdanook://localhost/*", nullptr};

// The title bar floats over the page: only the window buttons show, on a
// transparent strip at the top-left corner, compact and light on the page's
// dark surface. The page keeps its controls clear of wherever they end.
constexpr char kTitlebarCss[] =
    "headerbar.verdanook-titlebar { background: transparent; background-image: none; box-shadow: none;"
    " border: none; min-height: 0; padding: 6px 8px; }"
    " headerbar.verdanook-titlebar button.titlebutton { margin: 0; padding: 3px; min-width: 16px; min-height: 16px;"
    " color: #b4b9c3; }";

// One call into the page in flight (an event or an answer): its bytes count
// against the page's budget until the page has run it.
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

// A GVariant string over `text`'s own bytes, which it frees: an answer may be
// hundreds of megabytes, so it is never copied on its way to WebKit.
GVariant* variant_taking(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, FALSE,
      +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

class Window final : public AppHandle, public WindowControl {
 public:
  Window()
      : queue_(std::make_shared<MainQueue>()),
        main_thread_(std::this_thread::get_id()),
        hooks_(make_window_hooks(*this)) {}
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
      call_page(kDeliveryFunction,
                {{"name", g_variant_new_string(name.c_str())}, {"payload", g_variant_new_string(payload.c_str())}},
                bytes);
    });
    if (!queued) {
      budget_->release(bytes);
      return std::unexpected("the window is closed");
    }
    return {};
  }

  bool wait_for_page(const std::atomic<bool>& stop) override { return budget_->wait_for_room(stop); }

  WebKitWebView* view() override { return view_; }
  GtkWidget* toplevel() override { return window_; }
  AppHandle& app() override { return *this; }
  void request_exit() override;

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_signal(gpointer self);
  // The answer a folder dialog owes until the user decides.
  struct DialogAnswer {
    Window* window;
    std::string id;
  };
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer owed);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_titlebar_allocated(GtkWidget* bar, GdkRectangle*, gpointer self);

  // Runs `body` in the page's main world with `arguments` (string GVariants,
  // which the call takes), its `bytes` counted in the page's budget until
  // the page has run it. Main thread only.
  void call_page(std::string_view body, std::initializer_list<std::pair<const char*, GVariant*>> arguments,
                 std::size_t bytes);
  // Hands the page the answer to command `id`. Main thread only.
  void answer(const std::string& id, Reply reply);
  void dispatch(const CommandMessage& message, const std::string& id);
  // The window's own commands; false when `name` is none of them.
  bool framework_command(const CommandMessage& message, const std::string& id);
  void open_dialog(const DialogOptions& options, const std::string& id);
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
  int buttons_end_ = -1;  // what the page was last told, in CSS pixels
  std::vector<guint> signal_sources_;
  std::unique_ptr<WindowHooks> hooks_;
};

void Window::serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the app's origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view wanted = path != nullptr && *path != '\0' ? path : "/";
  const ExtraAsset* extra = self->hooks_->asset(wanted);
  const Asset& asset = extra != nullptr ? extra->asset : lookup_asset(wanted);
  const std::string policy(extra != nullptr ? extra->policy : kContentSecurityPolicy);
  // The bytes live in the executable for its whole life: no copy, no free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  const std::string mime(asset.mime);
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

void Window::call_page(std::string_view body, std::initializer_list<std::pair<const char*, GVariant*>> arguments,
                       std::size_t bytes) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, value] : arguments) g_variant_dict_insert_value(&dict, name, value);
  GVariant* values = g_variant_ref_sink(g_variant_dict_end(&dict));
  if (view_ == nullptr) {
    budget_->release(bytes);
  } else {
    // One function body for every call of its kind, compiled once; what it
    // carries comes as its arguments, as data.
    webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()), values,
                                                   nullptr, nullptr, nullptr, &Delivery::done,
                                                   new Delivery{budget_, bytes});
  }
  // WebKit has its own copy of the arguments by now.
  g_variant_unref(values);
}

void Window::answer(const std::string& id, Reply reply) {
  std::string envelope = envelope_json(std::move(reply));
  const std::size_t bytes = id.size() + envelope.size();
  budget_->add(bytes);
  call_page(kAnswerFunction,
            {{"id", g_variant_new_string(id.c_str())}, {"envelope", variant_taking(std::move(envelope))}}, bytes);
  // The answer's budget claim goes once the page's copy is made.
  reply.hold.reset();
}

void Window::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  // Only the top frame of an app page holds the handler; should the view
  // show anything else, its messages are dropped all the same.
  const char* page = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (page == nullptr || !is_app_uri(page)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  std::string id;
  if (JSCValue* id_value = jsc_value_object_get_property(value, "id")) {
    if (jsc_value_is_string(id_value)) {
      char* text = jsc_value_to_string(id_value);
      if (text != nullptr) id = text;
      g_free(text);
    }
    g_object_unref(id_value);
  }
  // Without an id there is nobody to answer.
  if (!is_command_id(id)) return;
  JSCValue* message_value = jsc_value_object_get_property(value, "message");
  char* text = message_value != nullptr ? jsc_value_to_json(message_value, 0) : nullptr;
  if (message_value != nullptr) g_object_unref(message_value);
  auto message = read_command_message(text != nullptr ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!message) return self->answer(id, framework_failure(message.error()));
  self->dispatch(*message, id);
}

void Window::dispatch(const CommandMessage& message, const std::string& id) {
  // The resolver runs once: inline for commands that finish on the main
  // thread, on a worker for planet requests, whose answer then travels
  // through the main queue behind the events emitted before it. Should the
  // queue be closed (the app is ending), the answer is dropped.
  Resolver resolve = [this, id, queue = queue_, main_thread = main_thread_](Reply reply) {
    if (std::this_thread::get_id() == main_thread) return answer(id, std::move(reply));
    queue->post([this, id, reply = std::move(reply)]() mutable { answer(id, std::move(reply)); });
  };
  if (dispatcher_->dispatch(message.cmd, message.args_json, resolve)) return;
  if (framework_command(message, id)) return;
  if (hooks_->command(message.cmd, message.args_json, resolve)) return;
  answer(id, command_not_found(message.cmd));
}

bool Window::framework_command(const CommandMessage& message, const std::string& id) {
  const std::string_view name = message.cmd;
  if (name == "window_start_dragging") {
    // Follows the pointer from the press that the page's drag region got;
    // without a press still held there is nothing to follow.
    if (last_press_ != nullptr) {
      const GdkEventButton& press = last_press_->button;
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                 static_cast<gint>(press.y_root), press.time);
    }
    answer(id, {true, "null"});
    return true;
  }
  if (name == "dialog_open") {
    auto options = read_dialog_options(message.args_json);
    if (!options) {
      answer(id, framework_failure(options.error()));
      return true;
    }
    open_dialog(*options, id);
    return true;
  }
  if (name == "open_external") {
    auto url = read_external_url(message.args_json);
    if (!url) {
      answer(id, framework_failure(url.error()));
      return true;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url->c_str(), GDK_CURRENT_TIME, &error)) {
      std::string text = "cannot open " + *url + ": " + (error != nullptr ? error->message : "unknown failure");
      g_clear_error(&error);
      answer(id, framework_failure(text));
      return true;
    }
    answer(id, {true, "null"});
    return true;
  }
  return false;
}

void Window::open_dialog(const DialogOptions& options, const std::string& id) {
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
  auto* owed = new DialogAnswer{this, id};
  g_signal_connect(dialog, "response", G_CALLBACK(&Window::on_dialog_response), owed);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Window::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer owed_ptr) {
  std::unique_ptr<DialogAnswer> owed(static_cast<DialogAnswer*>(owed_ptr));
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
  owed->window->answer(owed->id, {ok, value});
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (self->hooks_->let_navigation_through(uri != nullptr ? uri : "")) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      // The view shows the app's page and nothing else, in every frame.
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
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
  hooks_->run_event(event);
  if (dispatcher_) dispatcher_->run_event(event);
}

// The page keeps its top-left controls clear of the window's buttons: it is
// told where they end, as a style sheet of the window's own, whenever the
// theme, the scale or the layout moves them. GTK's logical pixels are the
// page's CSS pixels at any scale.
void Window::on_titlebar_allocated(GtkWidget* bar, GdkRectangle*, gpointer self_ptr) {
  auto* self = static_cast<Window*>(self_ptr);
  if (self->view_ == nullptr || self->window_ == nullptr) return;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(bar, self->window_, 0, 0, &x, &y)) return;
  const int end = x + gtk_widget_get_allocated_width(bar);
  if (end == self->buttons_end_) return;
  self->buttons_end_ = end;
  const std::string css = ":root { --window-buttons-end: " + std::to_string(end) + "px; }";
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_AUTHOR, kAppPages, nullptr);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self->view_);
  webkit_user_content_manager_remove_all_style_sheets(content);
  webkit_user_content_manager_add_style_sheet(content, sheet);
  webkit_user_style_sheet_unref(sheet);
}

void Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<Window*>(self_ptr)->hooks_->page_loaded(uri != nullptr ? uri : "");
}

std::expected<void, std::string> Window::build() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open display");
  g_set_prgname("verdanook-desktop");
  g_set_application_name(kTitle);

  dispatcher_ = std::make_unique<Dispatcher>(*this);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &Window::serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both scripts go to the top frame of app pages only, so no subframe gets
  // the handler in any world, and no frame's main world has it at all.
  WebKitUserScript* shim = webkit_user_script_new(std::string(kIpcShim).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppPages, nullptr);
  webkit_user_content_manager_add_script(content, shim);
  webkit_user_script_unref(shim);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(std::string(kBridgeRelay).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, kAppPages, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(content, "script-message-received::verdanook", G_CALLBACK(&Window::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kBridgeWorld)) {
    g_object_unref(content);
    g_object_unref(context);
    return std::unexpected("cannot register the command handler");
  }

  const WindowSettings wanted = hooks_->settings();
  hooks_->context_created(context);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", wanted.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (wanted.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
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
  g_object_set(bar, "spacing", 2, nullptr);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "verdanook-titlebar");
  gtk_widget_set_halign(bar, GTK_ALIGN_START);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  g_signal_connect(bar, "size-allocate", G_CALLBACK(&Window::on_titlebar_allocated), this);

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

}  // namespace

std::expected<void, std::string> run_window() {
  Window window;
  if (auto built = window.build(); !built) return built;
  window.run();
  return {};
}

}  // namespace verdanook::desktop::shell
