/*
 * Builds a connect descriptor and tests whether a text is a single column type or a single query,
 * by scanning characters instead of parsing SQL in full. The type test drives a small cursor whose
 * methods advance a shared index as they accept input. The query test passes its index by
 * reference to a helper that skips blanks and comments. Both tests answer false at the first thing
 * they cannot accept and leave the text unchanged.
 */
#include "sqltext.hpp"

#include <cctype>

namespace vk {

std::string connect_descriptor(const std::string& host, const std::string& port,
                               const std::string& service, bool is_service, bool pooled) {
  std::string d = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=" + host + ")(PORT=" + port + "))";
  d += "(CONNECT_DATA=";
  d += is_service ? "(SERVICE_NAME=" + service + ")" : "(SID=" + service + ")";
  // The pooled marker belongs inside CONNECT_DATA, so it is added before the two parentheses that
  // close CONNECT_DATA and DESCRIPTION.
  if (pooled) d += "(SERVER=pooled)";
  d += "))";
  return d;
}

namespace {

// The cursor holds a reference, so the scanned string must outlive it. A failed word, integer or
// size may leave i part way through the input; the callers give up at that point instead of trying
// again.
struct Scan {
  const std::string& s;
  size_t i = 0;

  bool end() const { return i >= s.size(); }
  // At the end this yields a NUL, which no letter, sign or bracket test here accepts, so callers
  // need no end check of their own.
  char peek() const { return end() ? '\0' : s[i]; }
  void blanks() {
    while (!end() && s[i] == ' ') ++i;
  }
  static bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
  static bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' || c == '#';
  }
  // NAME(.NAME)*
  bool word() {
    for (;;) {
      if (!word_start(peek())) return false;
      while (!end() && word_char(s[i])) ++i;
      // After a dot the loop demands a new word start, so "A.B" passes while "A." and "A.1" fail.
      if (peek() != '.') return true;
      ++i;
    }
  }
  bool integer(bool allow_sign) {
    if (allow_sign && peek() == '-') ++i;
    size_t start = i;
    while (!end() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // The count starts after the sign, so a lone "-" fails and "-127" counts as three digits; ten
    // digits or more are refused.
    return i > start && i - start <= 9;
  }
  // kw must be in upper case, since only the text is folded. On failure i stays put, which lets
  // size() try CHAR after BYTE; "CHARS" is refused because a word character follows.
  bool keyword(const char* kw) {
    size_t j = 0;
    for (; kw[j]; ++j) {
      if (i + j >= s.size() || std::toupper(static_cast<unsigned char>(s[i + j])) != kw[j]) return false;
    }
    if (i + j < s.size() && word_char(s[i + j])) return false;
    i += j;
    return true;
  }
  // "(" size ["," scale] [BYTE|CHAR] ")"
  bool size() {
    ++i;  // '('
    blanks();
    if (peek() == '*') ++i;
    else if (!integer(false)) return false;
    blanks();
    if (peek() == ',') {
      ++i;
      blanks();
      if (!integer(true)) return false;
      blanks();
    }
    if (keyword("BYTE") || keyword("CHAR")) blanks();
    if (peek() != ')') return false;
    ++i;
    return true;
  }
};

}  // namespace

bool is_type_expression(const std::string& text) {
  Scan sc{text};
  sc.blanks();
  if (sc.end()) return false;
  while (!sc.end()) {
    if (!sc.word()) return false;
    if (sc.peek() == '(') {
      if (!sc.size()) return false;
      // a size ends a word: what follows is a blank or the end
      if (!sc.end() && sc.peek() != ' ') return false;
    }
    sc.blanks();
  }
  return true;
}

namespace {

// Skips blanks and comments from `i`; false at an unterminated block comment.
bool skip_space(const std::string& s, size_t& i) {
  for (;;) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (s.compare(i, 2, "--") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) i = s.size();
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t close = s.find("*/", i + 2);
      if (close == std::string::npos) return false;
      i = close + 2;
    } else {
      return true;
    }
  }
}

bool starts_word(const std::string& s, size_t i, const char* kw) {
  size_t j = 0;
  for (; kw[j]; ++j)
    if (i + j >= s.size() || std::toupper(static_cast<unsigned char>(s[i + j])) != kw[j]) return false;
  const char next = i + j < s.size() ? s[i + j] : ' ';
  return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '$' || next == '#');
}

}  // namespace

bool is_query_text(const std::string& text) {
  size_t i = 0;
  for (;;) {
    if (!skip_space(text, i)) return false;
    if (i < text.size() && text[i] == '(') {
      ++i;
      continue;
    }
    break;
  }
  if (!starts_word(text, i, "SELECT") && !starts_word(text, i, "WITH")) return false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const size_t close = text.find(c, i + 1);  // a doubled quote reopens at once
      if (close == std::string::npos) return false;
      i = close + 1;
    } else if (text.compare(i, 2, "--") == 0 || text.compare(i, 2, "/*") == 0) {
      if (!skip_space(text, i)) return false;
    } else if (c == ';') {
      ++i;
      if (!skip_space(text, i)) return false;
      // After a semicolon only blanks and comments may remain, so a second semicolon also gives
      // false.
      return i == text.size();
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace vk
