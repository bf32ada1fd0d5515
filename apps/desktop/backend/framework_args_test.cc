/*
 * Checks the two framework argument readers against exact results. For dialogs it covers a full
 * option set, one with a null defaultPath, and a table of failures whose complete error texts fix
 * the wording, line and column. For external links, a table shows either the URL returned
 * unchanged or the exact refusal text.
 */
#include "apps/desktop/backend/framework_args.h"

#include <gtest/gtest.h>

#include <string>

namespace verdanook::desktop {
namespace {

TEST(FrameworkArgs, DialogOptions) {
  auto full = read_dialog_options(
      R"({"options":{"title":"Choose a project folder","directory":true,"multiple":false,"defaultPath":"/home/u"}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->title, "Choose a project folder");
  EXPECT_TRUE(full->directory);
  EXPECT_FALSE(full->multiple);
  EXPECT_EQ(full->default_path, "/home/u");

  // A null defaultPath counts as absent rather than as a type error.
  auto no_default =
      read_dialog_options(R"({"options":{"title":"t","directory":true,"multiple":true,"defaultPath":null}})");
  ASSERT_TRUE(no_default.has_value()) << no_default.error();
  EXPECT_TRUE(no_default->multiple);
  EXPECT_FALSE(no_default->default_path.has_value());

  struct Case {
    std::string_view args;
    std::string_view error;
  };
  // Empty args give the missing-key text because they are read as {}. "[1]" is the only case
  // reported under `args`; every other case is reported under `options`.
  const Case failures[] = {
      {"", "invalid args `options` for command `dialog_open`: command dialog_open missing required key options"},
      {R"({"other":1})",
       "invalid args `options` for command `dialog_open`: command dialog_open missing required key options"},
      {R"({"options":{"directory":true,"multiple":false}})",
       "invalid args `options` for command `dialog_open`: missing field `title` at line 1 column 46"},
      {R"({"options":{"title":7,"directory":true,"multiple":false}})",
       "invalid args `options` for command `dialog_open`: invalid type: integer `7`, expected a string at line 1 "
       "column 21"},
      {R"({"options":"x"})",
       "invalid args `options` for command `dialog_open`: invalid type: string \"x\", expected struct "
       "OpenDialogOptions at line 1 column 14"},
      {"[1]",
       "invalid args `args` for command `dialog_open`: invalid type: sequence, expected a map at line 1 column 3"},
  };
  for (const Case& c : failures) {
    auto read = read_dialog_options(c.args);
    ASSERT_FALSE(read.has_value()) << c.args;
    EXPECT_EQ(read.error(), c.error) << c.args;
  }
}

TEST(FrameworkArgs, ExternalLinksAreHttpOrHttpsOnly) {
  struct Case {
    std::string_view args;
    bool opens;
    std::string_view answer;  // the URL, or the refusal
  };
  // An upper-case scheme opens and keeps its case. A missing or non-string url gets the argument
  // text, while a wrong scheme gets the plain refusal.
  const Case cases[] = {
      {R"({"url":"https://example.org/a?b"})", true, "https://example.org/a?b"},
      {R"({"url":"HTTP://example.org/"})", true, "HTTP://example.org/"},
      {R"({"url":"file:///etc/passwd"})", false, "only http and https links open outside"},
      {R"j({"url":"javascript:alert(1)"})j", false, "only http and https links open outside"},
      {R"({"url":"verdanook://localhost/"})", false, "only http and https links open outside"},
      {R"({"url":"http:"})", false, "only http and https links open outside"},
      {R"({})", false,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {R"({"url":1})", false,
       "invalid args `url` for command `open_external`: invalid type: integer `1`, expected a string at line 1 column "
       "8"},
  };
  for (const Case& c : cases) {
    auto url = read_external_url(c.args);
    ASSERT_EQ(url.has_value(), c.opens) << c.args;
    // A single answer field holds the URL on success and the error text otherwise.
    EXPECT_EQ(c.opens ? *url : url.error(), c.answer) << c.args;
  }
}

}  // namespace
}  // namespace verdanook::desktop
