// Text that qel writes into a file dbt renders as Jinja (a model's SQL, a property YAML value),
// when the text comes from outside: an upstream schema, table, column or type name, an object
// path. Written through these, such a name prints as it stands once dbt renders the file: nothing
// in it is evaluated, no comment or statement of its own opens, and a comment line never breaks.
#pragma once

#include <string>
#include <string_view>

namespace qel::jinja_text {

// Whether the text holds one of Jinja's opening marks: "{{", "{%" or "{#".
bool has_marks(std::string_view text);

// The text with each opening mark written as an expression that prints it ("{{" becomes
// "{{ '{{' }}", "{%" "{{ '{%' }}", "{#" "{{ '{#' }}"), and a "{" that ends the text as
// "{{ '{' }}", so that whatever follows cannot join it into a mark. Rendered, the result is the
// text exactly; a text without a "{" comes back unchanged. Used for a name in SQL (an identifier,
// a comment line) and for a YAML value that dbt renders (a source, table or column name, a type).
std::string inert(std::string_view text);

// The text as a single-quoted Jinja string literal (an argument of source() or ref()):
// backslashes and quotes escaped, "\n" and "\r" as those escapes and the other control characters
// as "\xHH", so the literal stays on one line and reads back as the text.
std::string string_literal(std::string_view text);

// The text on one line: each line break (\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029)
// written as its escape ("\n", "\r", "\x0b", ..., "\u2028"), other bytes kept. For a name shown
// in a comment line of a generated file.
std::string one_line(std::string_view text);

// A name shown in a comment line of a generated SQL model: on one line, its marks inert.
std::string sql_comment_text(std::string_view text);

}  // namespace qel::jinja_text
