#include "sqltext.hpp"

#include <cctype>

namespace vk {

std::string connect_descriptor(const std::string& host, const std::string& port,
                               const std::string& service, bool is_service, bool pooled) {
  std::string d = "(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=" + host + ")(PORT=" + port + "))";
  d += "(CONNECT_DATA=";
  d += is_service ? "(SERVICE_NAME=" + service + ")" : "(SID=" + service + ")";
  if (pooled) d += "(SERVER=pooled)";
  d += "))";
  return d;
}

namespace {

struct Scan {
  const std::string& s;
  size_t i = 0;

  bool end() const { return i >= s.size(); }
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
      if (peek() != '.') return true;
      ++i;
    }
  }
  bool integer(bool allow_sign) {
    if (allow_sign && peek() == '-') ++i;
    size_t start = i;
    while (!end() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start && i - start <= 9;
  }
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

}  // namespace vk
