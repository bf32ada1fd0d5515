// What the window says to the page and reads from it, without GTK: the app's
// origin, the two scripts run before the page's own, the functions that hand
// the page one event or one answer, and the ids that pair answers with calls.
//
// How a command travels: only the top frame of an app page gets the scripts,
// and the message handler exists only in their own script world, so no
// subframe (and no page script in any frame) can reach it.
//
//   page (main world)                 relay (bridge world)          window
//   __VERDANOOK_IPC__.invoke(msg)
//     postMessage({verdanookCommand:
//       id, message: msg}, own origin) -> source is the top window?
//                                         -> handler {id, message}  -> dispatch
//   __VERDANOOK_IPC__.answer(id, env) <------------------------------ answer
//
// A message a subframe posts to its parent has the subframe as its source and
// is ignored. Answers and events come back as arguments (data, never code) of
// one fixed function each, run in the page's main world.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::desktop::shell {

// The page is always served from here; nothing else may load in the view.
inline constexpr std::string_view kAppScheme = "verdanook";
inline constexpr std::string_view kAppPage = "verdanook://localhost/index.html";

// True when `uri` belongs to the app's own origin (scheme "verdanook", host
// "localhost", no port or user part).
bool is_app_uri(std::string_view uri);

// The isolated script world that alone holds the message handler.
inline constexpr char kBridgeWorld[] = "verdanook-bridge";
// A command id: 1 to kMaxCommandIdBytes of [A-Za-z0-9_-]. The relay checks
// the same pattern (kBridgeRelay).
inline constexpr std::size_t kMaxCommandIdBytes = 64;
bool is_command_id(std::string_view id);

// Main world, top frame, document start. The page's side of the bridge:
// invoke(message) resolves with the envelope string; ids are a random
// prefix per document and a counter, so an answer that crosses a reload
// finds nothing pending in the new document and is dropped. The event entry
// point drops events until the page's transport takes it over.
inline constexpr std::string_view kIpcShim = R"js((() => {
const ipc = window.__VERDANOOK_IPC__ || (window.__VERDANOOK_IPC__ = {});
if (!ipc.deliver) ipc.deliver = () => {};
const random = new Uint8Array(8);
crypto.getRandomValues(random);
const prefix = Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("");
const pending = new Map();
let counter = 0;
ipc.invoke = (message) => new Promise((resolve) => {
  const id = prefix + "-" + (++counter);
  pending.set(id, resolve);
  try {
    window.postMessage({verdanookCommand: id, message}, "/");
  } catch (error) {
    pending.delete(id);
    throw error;
  }
});
ipc.answer = (id, envelope) => {
  const resolve = pending.get(id);
  if (resolve === undefined) return;
  pending.delete(id);
  resolve(envelope);
};
})();)js";

// Bridge world, top frame, document start: passes on the top window's own
// command posts, nothing else, to the handler as {id, message}. The message
// itself is the backend's to judge, with the texts it has always answered.
inline constexpr std::string_view kBridgeRelay = R"js((() => {
const handler = window.webkit.messageHandlers.verdanook;
window.addEventListener("message", (event) => {
  if (event.source !== window) return;
  const data = event.data;
  if (typeof data !== "object" || data === null || Array.isArray(data)) return;
  const keys = Object.keys(data);
  if (keys.length !== 2 || !keys.includes("verdanookCommand") || !keys.includes("message")) return;
  const id = data.verdanookCommand;
  if (typeof id !== "string" || !/^[A-Za-z0-9_-]{1,64}$/.test(id)) return;
  handler.postMessage({id, message: data.message});
});
})();)js";

// Run with the string arguments `id` and `envelope`.
inline constexpr std::string_view kAnswerFunction = "window.__VERDANOOK_IPC__.answer(id, envelope);";
// Run with the string arguments `name` and `payload` (one JSON value).
inline constexpr std::string_view kDeliveryFunction = "window.__VERDANOOK_IPC__.deliver(name, JSON.parse(payload));";

// "window.__VERDANOOK_IPC__.deliver(<name>, JSON.parse(<payload>))" with
// both as JSON string literals, so the payload reaches the page as data and
// never as code. Fails when a text is not UTF-8.
std::expected<std::string, std::string> delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace verdanook::desktop::shell
