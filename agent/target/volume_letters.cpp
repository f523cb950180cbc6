#include "volume_letters.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "cmd_runner.h"
#include "command_format.h"
#include "drive_stream.h"
#include "logger.h"
#include "process.h"

namespace {

constexpr int kDiskpartMode = 1;
constexpr size_t kOutputSize = 10000;    // a diskpart run's output
constexpr size_t kScriptSize = 500;      // an assign script
constexpr size_t kMaxRowMarker = 2;      // "* " before the selected row
constexpr size_t kDiskWordSkip = 4;      // strlen("Disk")
constexpr size_t kDiskLookAhead = 500;   // how far a disk number is looked for after "Disk"
constexpr size_t kLtrWidth = 3;          // the "Ltr" column
constexpr const char* kTaskName = "DISKPART";
constexpr const char* kWrongSync = "there is no sync volname!";

bool IsListLetter(char c) { return c >= 'B' && c <= 'Z'; }

// Runs a diskpart script; false (logged) when the runner fails or diskpart
// ends with another exit code than 0.
bool RunDiskpart(const std::string& script, std::string* output) {
  auto out = std::make_unique<char[]>(kOutputSize);
  out[0] = '\0';
  DWORD exitCode = STILL_ACTIVE;
  const bool ran =
      runCmdAndGetResult(kDiskpartMode, script.c_str(), out.get(), kOutputSize, nullptr, &exitCode) == 1;
  *output = out.get();
  if (!ran) {
    KLOG_ERROR("runCmdAndGetResult():[%s] failed.", script.c_str());
  } else if (exitCode != 0) {
    KLOG_ERROR("diskpart ended with %lu: [%s] %s", static_cast<unsigned long>(exitCode), script.c_str(),
               output->c_str());
  }
  return ran && exitCode == 0;
}

// Where the walks stop: every change is followed by a relisting, and a
// list whose changes do not take effect must not keep the command forever.
size_t RelistingBound(size_t length) { return 2 * length + 2; }

// The first position from `from` where both lists hold a letter B to Z and
// the letters differ; npos when there is none. A position where either list
// holds none is not compared (logged): a volume without a letter cannot be
// named in a script, and a blank wanted letter asks for nothing.
size_t FirstDifference(const std::string& now, const std::string& wanted, size_t from) {
  for (size_t i = from; i < wanted.size() && i < now.size(); ++i) {
    if (IsListLetter(now[i]) && IsListLetter(wanted[i])) {
      if (now[i] != wanted[i]) return i;
    } else if (now[i] != wanted[i]) {
      KLOG_INFO("position %zu is not compared: its volume has no letter or none is wanted (now '%c', wanted '%c')",
                i, now[i], wanted[i]);
    }
  }
  return std::string::npos;
}

bool IsWantedList(const std::string& wanted) {
  if (wanted.empty() || wanted[0] != 'B' || wanted.size() >= kDiskVolListSize) return false;
  for (char c : wanted)
    if (c != ' ' && !IsListLetter(c)) return false;
  return true;
}

// Runs the change that gives the volume lettered `now` the letter `wanted`:
// a plain set when no volume of `list` holds `wanted`, else an exchange.
bool Change(char now, char wanted, const std::string& list, const std::string& keepFree) {
  if (isVolNameUnused(wanted, list)) return setVolNames(now, wanted);
  return swapVolNames(now, wanted, keepFree);
}

}  // namespace

std::optional<std::string> getVolNameList2(const char* listing, const char* rowWord) {
  if (listing == nullptr || *listing == '\0') {
    KLOG_ERROR("getVolNameList2():strIn is NULL!");
    return std::nullopt;
  }
  // The table starts at its column header, the line that names both the
  // row word and "Ltr"; text above it (a disk's model name in "detail
  // disk" may hold the row word) is not a row. Each row holds the row word
  // behind its two-character selection mark and its letter under "Ltr".
  std::string letters;
  size_t column = std::string_view::npos;
  const std::string_view text(listing);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t word = line.find(rowWord);
    if (column == std::string_view::npos) {
      if (word != std::string_view::npos && line.find("Ltr") != std::string_view::npos) column = line.find("Ltr");
      continue;
    }
    const size_t number = word + std::strlen(rowWord) + 1;
    if (word > kMaxRowMarker || number >= line.size() || !std::isdigit(static_cast<unsigned char>(line[number]))) {
      if (!line.empty() && line.find_first_not_of(" -") != std::string_view::npos)
        KLOG_INFO("getVolNameList2(): not a row: %.*s", static_cast<int>(line.size()), line.data());
      continue;
    }
    char letter = ' ';
    for (size_t at = column; at < column + kLtrWidth && at < line.size(); ++at) {
      if (IsListLetter(line[at])) {
        letter = line[at];
        break;
      }
    }
    if (letters.size() + 1 >= kVolListSize) {
      KLOG_ERROR("getVolNameList2(): more than %zu volumes", kVolListSize - 1);
      return std::nullopt;
    }
    letters.push_back(letter);
  }
  if (letters.empty()) return std::nullopt;
  return letters;
}

int getAllDiskNumsCmd(char* out, size_t outLen) {
  std::string listing;
  RunDiskpart("list disk \n", &listing);
  return parseDiskNums(listing.c_str(), out, outLen);
}

int parseDiskNums(const char* text, char* out, size_t outLen) {
  out[0] = '\0';
  const std::string listing = text;
  // The first "Disk" is the tool's banner ("DiskPart"); from the second on,
  // the word after each is the column header's "###" or a disk number.
  std::string collected;
  size_t hit = listing.find("Disk");
  size_t seen = 0;
  while (hit != std::string::npos) {
    size_t next = hit + kDiskWordSkip;
    if (seen++ > 0) {
      const size_t limit = std::min(listing.size(), hit + kDiskWordSkip + kDiskLookAhead);
      size_t start = hit + kDiskWordSkip;
      while (start < limit && std::isspace(static_cast<unsigned char>(listing[start]))) ++start;
      size_t end = start;
      while (end < limit && !std::isspace(static_cast<unsigned char>(listing[end]))) ++end;
      if (end > start) {
        collected += listing.substr(start, end - start) + ",";
        next = start + kDiskWordSkip;
      }
    }
    hit = listing.find("Disk", next);
  }
  KLOG_INFO("diskList:%s", collected.c_str());
  if (collected.empty()) {
    KLOG_ERROR("diskList is NULL, getAllDiskNumsCmd failed!");
    return 1;
  }
  // Only numbers are disks: this drops the column header's "###".
  std::string numbers;
  for (size_t from = 0, comma; (comma = collected.find(',', from)) != std::string::npos; from = comma + 1) {
    const std::string item = collected.substr(from, comma - from);
    if (item.find_first_not_of("0123456789") == std::string::npos) numbers += item + ",";
  }
  if (numbers.size() >= outLen) {
    KLOG_ERROR("getAllDiskNumsCmd(): the disk numbers do not fit %zu characters", outLen - 1);
    return 1;
  }
  std::memcpy(out, numbers.c_str(), numbers.size() + 1);
  KLOG_INFO("diskNums :%s", out);
  return 0;
}

std::optional<std::string> getWinPEDiskVolNameList() {
  char disks[kVolListSize] = {};
  if (getAllDiskNumsCmd(disks, sizeof disks) != 0) return std::nullopt;
  const std::string numbers = disks;
  if (numbers.empty()) {
    KLOG_ERROR("there is no disks !");
    return std::string();
  }
  std::string list = "B";
  for (size_t from = 0, comma; (comma = numbers.find(',', from)) != std::string::npos; from = comma + 1) {
    const std::string disk = numbers.substr(from, comma - from);
    std::string output;
    if (!RunDiskpart("select disk " + disk + " \n" + "detail disk " + " \n", &output)) return std::nullopt;
    // A disk without volumes adds nothing.
    const auto rows = getVolNameList2(output.c_str(), "Volume");
    if (!rows) continue;
    if (list.size() + rows->size() >= kDiskVolListSize) {
      KLOG_ERROR("getWinPEDiskVolNameList(): more than %zu letters", kDiskVolListSize - 1);
      return std::nullopt;
    }
    list += *rows;
  }
  KLOG_INFO("***************vol:%s", list.c_str());
  return list;
}

std::optional<std::string> getWinPEVolNameList() {
  std::string output;
  if (!RunDiskpart("list vol \n", &output)) return std::nullopt;
  return getVolNameList2(output.c_str(), "Volume");
}

void formAssignLetterCmd(char* out, size_t size, const char* volume, const char* letter) {
  std::snprintf(out, size, "select volume %s \nassign letter=%s\n", volume, letter);
}

char parkingLetter(const char* listVolume, const std::string& keepFree) {
  bool shown[26] = {};
  const std::string_view text(listVolume);
  size_t column = std::string_view::npos;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (column == std::string_view::npos) {
      const size_t header = line.find("Ltr");
      if (header != std::string_view::npos && line.find("Volume") != std::string_view::npos) column = header;
      continue;
    }
    // A row: "Volume" after the two-character selection mark, its letter
    // somewhere under the three characters of "Ltr".
    if (line.find("Volume") > 2) continue;
    for (size_t at = column; at < column + kLtrWidth && at < line.size(); ++at)
      if (line[at] >= 'A' && line[at] <= 'Z') shown[line[at] - 'A'] = true;
  }
  if (!shown[kParkingLetter - 'A']) return kParkingLetter;
  for (char c = 'Z'; c > kParkingLetter; --c)
    if (!shown[c - 'A'] && keepFree.find(c) == std::string::npos) return c;
  return 0;
}

bool isVolNameUnused(char letter, const std::string& list) { return list.find(letter) == std::string::npos; }

bool setVolNames(char volume, char letter) {
  char script[kScriptSize];
  const char v[2] = {volume, '\0'}, l[2] = {letter, '\0'};
  formAssignLetterCmd(script, sizeof script, v, l);
  std::string output;
  return RunDiskpart(script, &output);
}

namespace {

// Gives the parked volume its old letter back after a failed exchange; the
// volume that already took that letter gives it up first.
void UndoExchange(char volume, char wanted, char park, bool volumeMoved) {
  if (volumeMoved && !setVolNames(wanted, volume))
    KLOG_ERROR("volume %c could not get its letter %c back", wanted, volume);
  if (!setVolNames(park, wanted))
    KLOG_ERROR("the volume parked on %c could not get its letter %c back", park, wanted);
  else
    KLOG_INFO("the volume parked on %c has its letter %c back", park, wanted);
}

}  // namespace

bool swapVolNames(char volume, char wanted, const std::string& keepFree) {
  std::string listing;
  if (!RunDiskpart("list volume \n", &listing)) return false;
  const char park = parkingLetter(listing.c_str(), keepFree);
  if (park == 0) {
    KLOG_ERROR("no letter is free to park volume %c on", wanted);
    return false;
  }
  // Three scripts, each on its own. When the second or third fails, the
  // exchange is undone so that no volume stays parked; changes made before
  // this exchange stay.
  if (!setVolNames(wanted, park)) {
    KLOG_ERROR("volume %c could not be parked on %c", wanted, park);
    return false;
  }
  if (!setVolNames(volume, wanted)) {
    KLOG_ERROR("volume %c could not take the letter %c", volume, wanted);
    UndoExchange(volume, wanted, park, false);
    return false;
  }
  if (!setVolNames(park, volume)) {
    KLOG_ERROR("the volume parked on %c could not take the letter %c", park, volume);
    UndoExchange(volume, wanted, park, true);
    return false;
  }
  return true;
}

std::optional<std::string> readvolname(char letter) {
  const std::string path = std::string(1, letter) + ":\\p2vol.txt";
  KLOG_INFO("volpath:%s", path.c_str());
  FILE* file = platform::OpenStream(path.c_str(), "r");
  if (file == nullptr) {
    KLOG_INFO("open p2vol.txt failed!");
    return std::nullopt;
  }
  char line[kMarkerLineSize] = {};
  if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
  std::fclose(file);
  line[std::strcspn(line, "\r\n")] = '\0';
  KLOG_INFO("get vol is:%s", line);
  return std::string(line);
}

void getSyncVolNames(const std::string& list, std::string* source, std::string* env) {
  source->clear();
  env->clear();
  for (char letter : list) {
    if (!IsListLetter(letter)) continue;
    const auto marker = readvolname(letter);
    if (!marker || marker->empty()) continue;
    if (!IsListLetter((*marker)[0])) {
      KLOG_ERROR("the marker on %c: names no letter B to Z: %s", letter, marker->c_str());
      continue;
    }
    if (source->size() + 1 >= kDiskVolListSize) {
      KLOG_ERROR("more than %zu marked volumes; the rest are left alone", kDiskVolListSize - 1);
      return;
    }
    source->push_back((*marker)[0]);
    env->push_back(letter);
  }
}

bool modifyWinPEVolNames2(const char* wantedLetters) {
  const std::string wanted = wantedLetters ? wantedLetters : "";
  // The list comes from the peer: refused before diskpart runs at all.
  if (!IsWantedList(wanted)) {
    KLOG_ERROR("SourceVolNames must be B followed by letters B to Z or blanks: %s", wanted.c_str());
    return false;
  }
  auto now = getWinPEDiskVolNameList();
  if (!now) {
    KLOG_ERROR("WinPEVolNames is NULL, modifyWinPEVolNames2 failed!");
    return false;
  }
  KLOG_INFO("SourceVolNames: %s, WinPEVolNames: %s", wanted.c_str(), now->c_str());
  if (now->size() != wanted.size()) {
    KLOG_ERROR("The WinPEVolNames's length not equal SourceVolNames's length.");
    return false;
  }
  KLOG_INFO("The WinPEVolNames's length equal SourceVolNames's length.");
  if (*now == wanted) {
    KLOG_INFO("The WinPEVolNames %s equals SourceVolNames %s.", now->c_str(), wanted.c_str());
    return true;
  }
  // Position 0 is the fixed "B" of both lists.
  const size_t bound = RelistingBound(wanted.size());
  for (size_t relistings = 0;; ++relistings) {
    const size_t i = FirstDifference(*now, wanted, 1);
    if (i == std::string::npos) break;
    if (relistings == bound) {
      KLOG_ERROR("WinPEVolNames %s still differ from SourceVolNames %s after %zu changes", now->c_str(),
                 wanted.c_str(), bound);
      return false;
    }
    // A change diskpart refused (an exchange is undone then) would only be
    // refused again.
    if (!Change((*now)[i], wanted[i], *now, wanted)) {
      KLOG_ERROR("volume %c could not be given the letter %c; modifyWinPEVolNames2 failed!", (*now)[i], wanted[i]);
      return false;
    }
    now = getWinPEDiskVolNameList();
    if (!now) {
      KLOG_ERROR("WinPEVolNames is NULL, modifyWinPEVolNames2 failed!");
      return false;
    }
    if (now->size() != wanted.size()) {
      KLOG_ERROR("The WinPEVolNames's length not equal SourceVolNames's length.");
      return false;
    }
  }
  KLOG_INFO("The WinPEVolNames equals SourceVolNames.");
  return true;
}

int performModifyLetterAction(const char* wantedLetters, char* /*out*/, TaskThreadParam* /*param*/) {
  if (!modifyWinPEVolNames2(wantedLetters)) return 1;
  const auto after = getWinPEDiskVolNameList();
  KLOG_INFO("*************** modifyWinPEVolNames after ***************");
  KLOG_INFO("WinPEVolNames: %s", after ? after->c_str() : "");
  return 0;
}

bool changeVol4offsync2(char* out, size_t outLen) {
  auto volumes = getWinPEVolNameList();
  if (!volumes) {
    KLOG_ERROR("WinPEVolNames is NULL,changeVol4offsync2 failed!");
    return false;
  }
  KLOG_INFO("WinPEVolNames: %s", volumes->c_str());
  std::string source, env;
  getSyncVolNames(*volumes, &source, &env);
  if (source.empty()) {
    KLOG_ERROR("%s", kWrongSync);
    return false;
  }
  KLOG_INFO("sourcevols: %s", source.c_str());
  KLOG_INFO("winpevols: %s", env.c_str());
  const size_t bound = RelistingBound(source.size());
  for (size_t relistings = 0;; ++relistings) {
    const size_t k = FirstDifference(env, source, 0);
    if (k == std::string::npos) break;
    if (relistings == bound) {
      KLOG_ERROR("the marked volumes %s still differ from their markers %s after %zu changes", env.c_str(),
                 source.c_str(), bound);
      return false;
    }
    KLOG_INFO("source vol is :%c, winpe vol is: %c", source[k], env[k]);
    if (!Change(env[k], source[k], *volumes, source)) {
      KLOG_ERROR("volume %c could not be given the letter %c; changeVol4offsync2 failed!", env[k], source[k]);
      return false;
    }
    volumes = getWinPEVolNameList();
    if (!volumes) {
      KLOG_ERROR("WinPEVolNames is NULL,changeVol4offsync2 failed!");
      return false;
    }
    getSyncVolNames(*volumes, &source, &env);
    if (source.empty()) {
      KLOG_ERROR("%s", kWrongSync);
      return false;
    }
  }
  std::snprintf(out, outLen, "%s", env.c_str());
  KLOG_INFO("after WinPEVolNames: %s", volumes->c_str());
  return true;
}

bool runLetterAction(const char* action, const char* letter, const char* disk, CommonData* record) {
  const bool modify = std::strcmp(action, "modifyvolnames") == 0;
  const bool offsync = std::strcmp(action, "modifyvolnames4offsync") == 0;
  if (!modify && !offsync) return false;
  setTaskName(record, kTaskName);
  setTaskProcess(record, 0);
  char result[kDiskVolListSize] = {};
  const bool ok = modify ? performModifyLetterAction(letter, result, nullptr) == 0
                         : changeVol4offsync2(result, sizeof result);
  if (ok) {
    publishTaskOk(record, offsync ? result : nullptr);
    return true;
  }
  char detail[kFailDetailSize] = {};
  formResultString(detail, disk, kResultSentinel);
  publishTaskFail(record, modify ? "CLEAN" : "OFFSYSNC_MODIFYVOLUME", detail);
  return true;
}
