// Volume-letter alignment: the DISKPART actions that give the environment's
// volumes the letters they had on the source server, by re-assigning letters
// through diskpart scripts (runCmdAndGetResult, diskpart mode).
//
// A letter list holds one character per volume in listing order: its letter
// (B to Z) or a blank. The disk-ordered list (`getWinPEDiskVolNameList`)
// begins with a fixed "B" and then holds the volumes of each disk of "list
// disk" as "detail disk" shows them; the volume-ordered list
// (`getWinPEVolNameList`) holds the rows of "list vol". Every list is read
// afresh after each change; nothing is kept between commands. A change takes
// effect at once and is not undone when a later step fails.
//
// Both walks are bounded: they give up with false when a set or an exchange
// fails (diskpart refused it), and after 2 x length + 2 relistings without
// reaching the wanted letters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "task_state.h"

constexpr size_t kDiskVolListSize = 100;  // the disk-ordered list and its terminator
constexpr size_t kVolListSize = 500;      // the volume-ordered list and its terminator
constexpr size_t kMarkerLineSize = 100;   // the first line of p2vol.txt and its terminator
constexpr char kParkingLetter = 'A';

// The rows of a diskpart volume table: for every row below the column
// header (the line naming `rowWord`, "Volume", and "Ltr") that begins with
// `rowWord` and a number, its letter (B to Z, read under the header's "Ltr")
// or a blank. Nothing (logged) for an empty listing, a listing without a
// header or a row, or more rows than the volume-ordered list holds.
std::optional<std::string> getVolNameList2(const char* listing, const char* rowWord);

// The disk numbers of "list disk", each followed by ",", into `out` (cleared
// first). 1 when the listing is empty or the numbers do not fit, else 0.
int getAllDiskNumsCmd(char* out, size_t outLen);
// The same over a listing already taken: after the banner's "DiskPart", the
// word after each "Disk" that is a number.
int parseDiskNums(const char* listing, char* out, size_t outLen);

// "B" and the volumes of every listed disk; nothing (logged) when a listing
// cannot be taken or the list would not fit kDiskVolListSize - 1 characters.
// No disk at all gives an empty list.
std::optional<std::string> getWinPEDiskVolNameList();

// The rows of "list vol"; nothing (logged) when the run fails or shows none.
std::optional<std::string> getWinPEVolNameList();

// "select volume V \nassign letter=L\n" into `out` (cleared first).
void formAssignLetterCmd(char* out, size_t size, const char* volume, const char* letter);

// The letter a volume is parked on while two volumes exchange letters: A,
// unless the Ltr column of `listVolume` (the raw "list volume" output) shows
// it; then the highest letter that no row shows and `keepFree` does not
// hold. 0 when there is none.
char parkingLetter(const char* listVolume, const std::string& keepFree);

// True when `letter` does not occur in `list`.
bool isVolNameUnused(char letter, const std::string& list);

// Gives the volume lettered `volume` the letter `letter`. False (logged) when
// the runner fails or diskpart ends with another exit code than 0.
bool setVolNames(char volume, char letter);

// The volume lettered `wanted` is parked, the volume lettered `volume` gets
// `wanted`, the parked volume gets `volume`; the parking letter is chosen
// from a fresh "list volume" with `keepFree` (the wanted list). False
// (logged) when no parking letter is free, the listing fails or a step
// fails; when the second or third step fails the exchange is undone, so the
// parked volume has its old letter back.
bool swapVolNames(char volume, char wanted, const std::string& keepFree);

// The first line of `letter`:\p2vol.txt (at most kMarkerLineSize - 1
// characters, line end dropped); nothing when the file cannot be read.
std::optional<std::string> readvolname(char letter);

// For every letter B to Z of `list`, in order, whose volume has a marker
// whose first character is a letter B to Z: that character goes to
// `source`, the volume's letter to `env` (both cleared first; at most
// kDiskVolListSize - 1 pairs). Other markers are skipped (logged).
void getSyncVolNames(const std::string& list, std::string* source, std::string* env);

// modifyvolnames: makes the disk-ordered list equal to `wantedLetters`, which
// must be "B" followed by letters B to Z or blanks and as long as the
// environment's list. Only positions where both lists hold a letter are
// compared (a blank wanted letter, or a volume without a letter, is left as
// it is, logged). True when every compared position matches.
bool modifyWinPEVolNames2(const char* wantedLetters);
// 0 when modifyWinPEVolNames2 succeeds, else 1; `out` and `param` unused.
int performModifyLetterAction(const char* wantedLetters, char* out, TaskThreadParam* param);

// modifyvolnames4offsync: gives every volume with a p2vol.txt marker the
// letter the marker names. On success `out` holds the environment letters of
// the marked volumes, in "list vol" order (bounded by outLen).
bool changeVol4offsync2(char* out, size_t outLen);

// The DISKPART actions "modifyvolnames" and "modifyvolnames4offsync": runs
// the one named by `action` and publishes its outcome in `record` (task name
// "DISKPART"; the failure detail names `disk`, the DISKPART disk field).
// False when `action` is neither, and then nothing is done.
bool runLetterAction(const char* action, const char* letter, const char* disk, CommonData* record);
