/*
 * Turns one script line into a Command. Tokens first glues the blanks around "=" away and splits
 * on whitespace. ParseWords then matches the first token against the known verbs through Names,
 * and a per-verb helper checks the count and shape of the remaining tokens and fills the matching
 * Command fields. The number, letter and key=value helpers are shared by several verbs.
 * ParseCommand resets the Command before parsing, so fields a verb does not set keep their
 * defaults, and it reports every failure with one message.
 */
#include "diskpart_command.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace diskpart {
namespace {

// Shortest prefix accepted for a word that is not written out in full: "sel" names SELECT, while
// "se" is refused.
constexpr size_t kMinAbbreviation = 3;
// Limit for disk, volume, partition and align numbers: nine digits keep every value below a
// billion, so the later cast to unsigned in the session keeps it whole.
constexpr size_t kMaxNumberDigits = 9;
// Twelve digits also keep the running value in Digits far below the uint64_t limit.
constexpr size_t kMaxSizeDigits = 12;  // megabytes: up to a million terabytes
// The one error text for every failure, whether the verb is unknown or its parameters are wrong.
constexpr const char* kBadArguments = "The arguments specified for this command are not valid.";

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// True when `token` names `word`: the whole word or a prefix of at least
// three letters.
bool Names(const std::string& token, const std::string& word) {
  const std::string t = Upper(token);
  // `word` must be given upper-case, because only the token is upper-cased. Worked cases against
  // "LIST": "lis" has 3 letters and is a prefix, so it matches; "li" is too short; "listx" is
  // longer than the word. A two-letter word can only match in full.
  if (t.empty() || t.size() > word.size() || word.compare(0, t.size(), t) != 0) return false;
  return t.size() == word.size() || t.size() >= kMinAbbreviation;
}

// Only plain decimal digits pass, so "-1", "+5", blanks and "0x10" all fail, while leading zeros
// are allowed ("007" gives 7). An empty text, or one longer than maxDigits, fails before any digit
// is read, which bounds the result. *value is written only on success.
bool Digits(const std::string& text, size_t maxDigits, uint64_t* value) {
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = n;
  return true;
}

// Splits at blanks after joining "key = value" into "key=value".
std::vector<std::string> Tokens(const std::string& line) {
  std::string joined;
  // Blanks before an "=" are popped from the output and blanks after it are skipped, so "size =
  // 500 align = 1024" becomes "size=500 align=1024", which splits into two tokens.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '=') {
      while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) joined.pop_back();
      joined.push_back('=');
      while (i + 1 < line.size() && std::isspace(static_cast<unsigned char>(line[i + 1]))) ++i;
      continue;
    }
    joined.push_back(line[i]);
  }
  // Extraction with >> ignores leading, trailing and repeated whitespace, so "select Volume 3
  // " still gives exactly three tokens.
  std::istringstream in(joined);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

// Splits at the first "=". The key is upper-cased and the value is kept as written. The value may
// be empty ("id=" gives ""), and a token that starts with "=" is refused.
bool KeyValue(const std::string& token, std::string* key, std::string* value) {
  const size_t eq = token.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = Upper(token.substr(0, eq));
  *value = token.substr(eq + 1);
  return true;
}

// Accepts "e" or "e:" and returns the letter upper-cased, so "e:" gives 'E'; "EF", "1" and ":"
// fail.
bool ParseLetter(const std::string& text, char* letter) {
  std::string t = text;
  if (t.size() == 2 && t[1] == ':') t.pop_back();
  if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return true;
}

bool ParseObject(const std::string& token, Object* object) {
  if (Names(token, "DISK")) *object = Object::kDisk;
  else if (Names(token, "VOLUME")) *object = Object::kVolume;
  else if (Names(token, "PARTITION")) *object = Object::kPartition;
  else return false;
  return true;
}

// A select line must have exactly three tokens: verb, object and target. A number is stored in the
// form to_string gives, so "007" is kept as "7".
bool ParseSelect(const std::vector<std::string>& t, Command* c) {
  if (t.size() != 3 || !ParseObject(t[1], &c->object)) return false;
  uint64_t n = 0;
  char letter = 0;
  if (Digits(t[2], kMaxNumberDigits, &n)) {
    c->target = std::to_string(n);
    return true;
  }
  // Only a volume may be chosen by letter, so "select disk e" fails. A digit-only target is always
  // taken as a number first.
  if (c->object == Object::kVolume && ParseLetter(t[2], &letter)) {
    c->target = std::string(1, letter);
    return true;
  }
  return false;
}

bool ParseCreate(const std::vector<std::string>& t, Command* c) {
  if (t.size() < 3 || !Names(t[1], "PARTITION")) return false;
  // Upper-casing here is needed for the exact comparisons with "EFI" and "MSR", which cannot be
  // shortened.
  const std::string kind = Upper(t[2]);
  if (Names(kind, "PRIMARY")) c->kind = PartitionKind::kPrimary;
  else if (Names(kind, "EXTENDED")) c->kind = PartitionKind::kExtended;
  else if (Names(kind, "LOGICAL")) c->kind = PartitionKind::kLogical;
  else if (kind == "EFI") c->kind = PartitionKind::kEfi;
  else if (kind == "MSR") c->kind = PartitionKind::kMsr;
  else return false;
  // Options may come in any order, and a repeated option overwrites the earlier one. A size or
  // align of zero is refused because 0 in Command means "not given".
  for (size_t i = 3; i < t.size(); ++i) {
    std::string key, value;
    if (!KeyValue(t[i], &key, &value)) return false;
    if (key == "SIZE") {
      if (!Digits(value, kMaxSizeDigits, &c->sizeMb) || c->sizeMb == 0) return false;
    } else if (key == "ALIGN") {
      if (!Digits(value, kMaxNumberDigits, &c->alignKb) || c->alignKb == 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// GPT and MBR must be written in full; BASIC and DYNAMIC take the usual prefixes.
bool ParseConvert(const std::vector<std::string>& t, Command* c) {
  if (t.size() != 2) return false;
  const std::string to = Upper(t[1]);
  if (to == "GPT") c->convertTo = ConvertTo::kGpt;
  else if (to == "MBR") c->convertTo = ConvertTo::kMbr;
  else if (Names(to, "BASIC")) c->convertTo = ConvertTo::kBasic;
  else if (Names(to, "DYNAMIC")) c->convertTo = ConvertTo::kDynamic;
  else return false;
  return true;
}

// "assign letter=X", "remove letter=X", bare "remove".
bool ParseLetterOption(const std::vector<std::string>& t, bool optional, Command* c) {
  // A bare verb is accepted only where the letter is optional (remove), and letter then stays 0.
  if (t.size() == 1) return optional;
  std::string key, value;
  // Needs exactly one more token with the key LETTER, in any case since KeyValue upper-cases it,
  // and a single letter with an optional colon.
  return t.size() == 2 && KeyValue(t[1], &key, &value) && key == "LETTER" && ParseLetter(value, &c->letter);
}

// "uniqueid disk" alone leaves id empty, which means "show". "id=" with nothing after it is
// refused, so an empty id can only mean "show".
bool ParseUniqueId(const std::vector<std::string>& t, Command* c) {
  if (t.size() < 2 || t.size() > 3 || !Names(t[1], "DISK")) return false;
  if (t.size() == 2) return true;
  std::string key;
  return KeyValue(t[2], &key, &c->id) && key == "ID" && !c->id.empty();
}

// Verbs are tried in this order and the first match wins. The verb field is set before the helper
// runs, so it may be filled even when the line is refused.
bool ParseWords(const std::vector<std::string>& t, Command* c) {
  const std::string& verb = t[0];
  // Checks the token count first, so t[1] is never read past the end.
  auto objectIs = [&](const char* word) { return t.size() >= 2 && Names(t[1], word); };
  if (Names(verb, "SELECT")) {
    c->verb = Verb::kSelect;
    return ParseSelect(t, c);
  }
  if (Names(verb, "LIST")) {
    c->verb = Verb::kList;
    return t.size() == 2 && ParseObject(t[1], &c->object);
  }
  if (Names(verb, "DETAIL")) {
    c->verb = Verb::kDetail;
    // Detail is the only verb that forces an object; online, attributes and the others leave it
    // kNone.
    c->object = Object::kDisk;
    return t.size() == 2 && objectIs("DISK");
  }
  if (Names(verb, "ONLINE")) {
    c->verb = Verb::kOnline;
    return t.size() == 2 && objectIs("DISK");
  }
  if (Names(verb, "ATTRIBUTES")) {
    c->verb = Verb::kAttributes;
    return t.size() == 4 && objectIs("DISK") && Names(t[2], "CLEAR") && Names(t[3], "READONLY");
  }
  if (Names(verb, "CLEAN")) {
    c->verb = Verb::kClean;
    return t.size() == 1;
  }
  if (Names(verb, "CONVERT")) {
    c->verb = Verb::kConvert;
    return ParseConvert(t, c);
  }
  if (Names(verb, "CREATE")) {
    c->verb = Verb::kCreate;
    return ParseCreate(t, c);
  }
  if (Names(verb, "ACTIVE")) {
    c->verb = Verb::kActive;
    return t.size() == 1;
  }
  if (Names(verb, "ASSIGN")) {
    c->verb = Verb::kAssign;
    return ParseLetterOption(t, false, c);
  }
  // "rem" would be a valid three-letter prefix of REMOVE. Excluding it makes "rem" lines fail
  // instead of removing a letter.
  if (Upper(verb) != "REM" && Names(verb, "REMOVE")) {
    c->verb = Verb::kRemove;
    return ParseLetterOption(t, true, c);
  }
  if (Names(verb, "UNIQUEID")) {
    c->verb = Verb::kUniqueId;
    return ParseUniqueId(t, c);
  }
  if (Names(verb, "EXIT")) {
    c->verb = Verb::kExit;
    return t.size() == 1;
  }
  return false;
}

}  // namespace

// Resetting first keeps values from an earlier parse out of a reused Command. A blank or
// whitespace-only line gives no tokens and fails with the same message.
bool ParseCommand(const std::string& line, Command* command, std::string* error) {
  const std::vector<std::string> tokens = Tokens(line);
  *command = Command{};
  if (tokens.empty()) {
    *error = kBadArguments;
    return false;
  }
  if (!ParseWords(tokens, command)) {
    *error = kBadArguments;
    return false;
  }
  return true;
}

}  // namespace diskpart
