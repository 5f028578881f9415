#include "qel/core/jinja_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jt = qel::jinja_text;

// The written forms; that dbt renders them back to the text is shown end to end with the dbt
// stand-in by the assistant's metadata tools.
TEST(JinjaText, MarksAreWrittenAsExpressionsThatPrintThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"orders", "orders"},
      {"a{b}c", "a{b}c"},
      {"a{{ 7*7 }}b", "a{{ '{{' }} 7*7 }}b"},
      {"{%x%}", "{{ '{%' }}x%}"},
      {"c{# n #}", "c{{ '{#' }} n #}"},
      // Three braces: the first two are one mark, the third stands alone.
      {"{{{", "{{ '{{' }}{{ '{' }}"},
      {"{{{x", "{{ '{{' }}{x"},
      // A brace at the end cannot join what the file puts after it.
      {"j{", "j{{ '{' }}"},
      {"", ""},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(jt::inert(text), written) << text;
    EXPECT_EQ(jt::has_marks(text), text.find("{{") != std::string::npos || text.find("{%") != std::string::npos ||
                                       text.find("{#") != std::string::npos)
        << text;
  }
}

TEST(JinjaText, LiteralsAndCommentTextsStayOnOneLine) {
  EXPECT_EQ(jt::string_literal("it's a\\b\nc\rd\te"), "'it\\'s a\\\\b\\nc\\rd\\x09e'");
  EXPECT_EQ(jt::string_literal("{{ x }} é"), "'{{ x }} é'");
  const std::pair<std::string, std::string> lines[] = {
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {"v\vf\f\x1c\x1e", "v\\x0bf\\x0c\\x1c\\x1e"},
      {"n\u0085l\u2028p\u2029", "n\\x85l\\u2028p\\u2029"},
      {"tab\tand é", "tab\tand é"},
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& [text, shown] : lines) EXPECT_EQ(jt::one_line(text), shown);
  EXPECT_EQ(jt::sql_comment_text("g\n{{ h }}"), "g\\n{{ '{{' }} h }}");
}
