/*
 * Turns a WorkspaceError into its printed text: archive faults get a fixed lead-in, and every
 * other alternative passes its own message or text through.
 */
#include "workspace/error.h"

namespace verdanook::workspace {

namespace {

// Merges the lambdas into one callable, so std::visit calls the overload matching the held
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string WorkspaceError::message() const {
  return std::visit(Overloaded{
                        [](const core::Error& e) { return e.message(); },
                        [](const common::IoError& e) { return e.message(); },
                        [](const common::json::Error& e) { return e.message(); },
                        [](const FlowMessage& m) { return m.text; },
                        [](const ArchiveFault& f) { return "invalid workspace archive: " + f.text; },
                    },
                    value_);
}

}  // namespace verdanook::workspace
