// The points where a build of the window that tests it may step in: the
// window offers them, the executable decides what stands there. The shipped
// `verdanook-desktop` links the defaults, which do nothing, so its window
// behaves as if there were no seam; `verdanook-desktop-test-hooks` links the
// test hooks (window_test_hooks.cc), which let the window tests run scripts
// in the page. Every call comes on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string_view>

#include "apps/desktop/assets/asset_table.h"
#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/dispatcher.h"

namespace verdanook::desktop::shell {

// What the hooks may use of the window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // The web view and the top-level window; null once the window is gone.
  virtual WebKitWebView* view() = 0;
  virtual GtkWidget* toplevel() = 0;
  // The app handle the backend sees (events for the page).
  virtual AppHandle& app() = 0;
  // Takes the exit path, as closing the window does.
  virtual void request_exit() = 0;
};

// Settings read once, while the window is built.
struct WindowSettings {
  bool automation = false;         // the view is made for a WebDriver session
  bool console_to_stdout = false;  // the page's console messages on stdout
};

// A file served beside the app's own, under its own content policy.
struct ExtraAsset {
  Asset asset;
  std::string_view policy;
};

class WindowHooks {
 public:
  virtual ~WindowHooks() = default;

  virtual WindowSettings settings() const { return {}; }
  // The view's web context, before the view is made (a WebDriver session is
  // let in here).
  virtual void context_created(WebKitWebContext* /*context*/) {}
  // The file served for `path` instead of the app's own; nullptr: none.
  virtual const ExtraAsset* asset(std::string_view /*path*/) const { return nullptr; }
  // Asked first on every navigation of the view; true lets it through
  // whatever the navigation lock would say.
  virtual bool let_navigation_through(std::string_view /*uri*/) { return false; }
  // The view finished loading `uri` (empty when WebKit names none).
  virtual void page_loaded(std::string_view /*uri*/) {}
  // A command that neither the command table nor the window knows. True
  // when it is the hooks' own; then `resolve` is called once, as a command
  // table's is. False: the page is told the command was not found.
  virtual bool command(std::string_view /*name*/, std::string_view /*args_json*/, const Resolver& /*resolve*/) {
    return false;
  }
  // The app's run events, before the backend handles them.
  virtual void run_event(Dispatcher::RunEvent /*event*/) {}
};

// This executable's hooks for `window`, which outlives them. Each window
// executable links exactly one definition.
std::unique_ptr<WindowHooks> make_window_hooks(WindowControl& window);

}  // namespace verdanook::desktop::shell
