/*
 * Parses the guest agent's command line into ZuziOptions or an exit status. Port values are
 * captured as text and checked by a CLI11 validator built on strict_decimal. They are converted
 * only after a successful parse, so the conversions cannot fail. Help returns CLI11's exit status,
 * and a parse error prints the message and usage to stderr and returns 2. Any other exception is
 * caught and also returns 2, so the function never throws.
 */
#include "guest/zuzi_cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <limits>

#include "guest/limits.h"

namespace verdanook::guest {
namespace {

// CLI11 alone would also take "0x10", " 5" and "-0".
template <typename T>
std::optional<T> strict_decimal(std::string_view text) {
  // One leading '+' is dropped: "+5" becomes "5", while a lone "+" ends up empty and is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Only digits pass, which rules out later signs, spaces, "0x" and exponents before from_chars
  // runs.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars gives result_out_of_range for values too big for T, for example "65536" as
  // uint16_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
CLI::Validator decimal_check() {
  // For uint16_t this reads "a decimal number from 0 to 65535".
  std::string range = "a decimal number from 0 to " + std::to_string(std::numeric_limits<T>::max());
  // An empty string accepts and a message rejects; the validator's name is UINT16 or UINT32, from
  // sizeof(T).
  return CLI::Validator(
      [range](std::string& value) -> std::string {
        return strict_decimal<T>(value) ? std::string() : "Value " + value + " is not " + range;
      },
      "UINT" + std::to_string(sizeof(T) * 8));
}

}  // namespace

ZuziCommand parse_zuzi_command_line(const std::vector<std::string>& args) {
  try {
    CLI::App app("Bridges the moon's control or egress path to the host.", "verdanook-moon");
    ZuziOptions options;
    // Set before add_option, so that capture_default_str shows it in the help.
    options.socket = kDefaultControlSocket;
    // Starts as the default's text, so the conversion below works whether or not --port was given.
    std::string port_text = std::to_string(kDefaultControlPort);
    std::string egress_text;
    app.add_option("--socket", options.socket, "guest control socket to connect to (control mode)")
        ->type_name("SOCKET")
        ->capture_default_str();
    app.add_option("--port", port_text, "virtual-socket port to listen on (control mode)")
        ->type_name("PORT")
        ->check(decimal_check<uint32_t>())
        ->capture_default_str();
    auto* egress = app.add_option("--egress-listen", egress_text, "egress mode: listen on 127.0.0.1 at this TCP port")
                       ->type_name("EGRESS_LISTEN")
                       ->check(decimal_check<uint16_t>());
    // CLI11 takes the arguments without the program name, last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
      return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError& e) {
      std::cerr << app.get_name() << ": " << e.what() << "\n\n" << app.help();
      return 2;
    }
    // The validator has already accepted port_text, or it still holds the default, so the
    // dereference holds.
    options.port = *strict_decimal<uint32_t>(port_text);
    // count() tells whether --egress-listen was given at all; "0" is a valid value and still
    // selects egress mode.
    if (egress->count() > 0) options.egress_listen = *strict_decimal<uint16_t>(egress_text);
    return options;
  } catch (const std::exception& e) {
    // Failures outside parsing, such as while building the app, also end with status 2.
    std::cerr << "verdanook-moon: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace verdanook::guest
