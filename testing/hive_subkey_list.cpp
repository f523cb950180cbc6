/*
 * Reads the sub-key list of a key straight from a hive file's bytes, without hivex. ReadSubkeyList
 * loads the file, walks the path from the root offset in the base block, matching child names
 * case-insensitively, then flattens the key's list through any ri roots into entries of name, hash
 * and signature. Every cell read goes through Image::Cell's bounds check, and a malformed cell
 * throws std::runtime_error.
 */
#include "hive_subkey_list.h"

#include <strings.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "code_page.h"
#include "little_endian.h"

namespace clonetest {
namespace {

constexpr size_t kBins = 0x1000;

struct Image {
  std::string bytes;

  // The data of the allocated cell at the bins-relative `offset`.
  size_t Cell(uint32_t offset, size_t minimum) const {
    const size_t at = kBins + offset;
    if (at + 4 > bytes.size()) throw std::runtime_error("cell outside the hive");
    const int32_t size = static_cast<int32_t>(byteorder::GetLe32(bytes.data() + at));
    if (size >= 0 || static_cast<size_t>(-static_cast<int64_t>(size)) < minimum + 4 ||
        at + static_cast<size_t>(-static_cast<int64_t>(size)) > bytes.size())
      throw std::runtime_error("bad cell");
    return at + 4;
  }
  uint16_t U16(size_t at) const { return byteorder::GetLe16(bytes.data() + at); }
  uint32_t U32(size_t at) const { return byteorder::GetLe32(bytes.data() + at); }
  std::string Sig(size_t at) const { return bytes.substr(at, 2); }

  std::string KeyName(uint32_t key) const {
    const size_t nk = Cell(key, 0x4C);
    if (Sig(nk) != "nk") throw std::runtime_error("not a key cell");
    const size_t length = U16(nk + 0x48);
    const std::string raw = bytes.substr(nk + 0x4C, length);
    // With flag 0x20 clear the name is UTF-16LE; when set, each byte is widened to a unit with a
    // zero high byte before the same conversion.
    if ((U16(nk + 2) & 0x20) == 0) return platform::FromUtf16Le(raw);
    std::string utf16;
    for (char c : raw) {
      utf16.push_back(c);
      utf16.push_back('\0');
    }
    return platform::FromUtf16Le(utf16);
  }

  void Leaf(uint32_t offset, std::vector<SubkeyListEntry>* out) const {
    const size_t list = Cell(offset, 4);
    const std::string sig = Sig(list);
    const size_t count = U16(list + 2);
    if (sig == "ri") {
      // ri entries are 4-byte list offsets, each read recursively in order.
      for (size_t i = 0; i < count; ++i) Leaf(U32(list + 4 + 4 * i), out);
      return;
    }
    if (sig != "lh" && sig != "lf" && sig != "li") throw std::runtime_error("unknown list " + sig);
    const size_t width = sig == "li" ? 4 : 8;
    // Checks the cell again once the entry count is known, so reading the entries cannot run past
    // it.
    Cell(offset, 4 + count * width);
    for (size_t i = 0; i < count; ++i) {
      const size_t entry = list + 4 + width * i;
      // li entries hold only an offset, so their hash is reported as 0.
      out->push_back({KeyName(U32(entry)), width == 8 ? U32(entry + 4) : 0, sig});
    }
  }

  std::vector<SubkeyListEntry> List(uint32_t key) const {
    const size_t nk = Cell(key, 0x4C);
    std::vector<SubkeyListEntry> out;
    // A sub-key count of zero at 0x14 gives an empty list without reading the list offset.
    if (U32(nk + 0x14) != 0) Leaf(U32(nk + 0x1C), &out);
    return out;
  }

  uint32_t Child(uint32_t key, const std::string& name) const {
    const size_t nk = Cell(key, 0x4C);
    if (U32(nk + 0x14) == 0) throw std::runtime_error("no key " + name);
    std::vector<uint32_t> offsets;
    ChildOffsets(U32(nk + 0x1C), &offsets);
    for (uint32_t child : offsets) {
      // The first name matching without regard to case wins, in list order.
      if (strcasecmp(KeyName(child).c_str(), name.c_str()) == 0) return child;
    }
    throw std::runtime_error("no key " + name);
  }

  void ChildOffsets(uint32_t offset, std::vector<uint32_t>* out) const {
    const size_t list = Cell(offset, 4);
    const std::string sig = Sig(list);
    const size_t count = U16(list + 2);
    // ri and li entries are 4 bytes wide, lf and lh entries 8 bytes with the offset first.
    const size_t width = sig == "li" || sig == "ri" ? 4 : 8;
    Cell(offset, 4 + count * width);
    for (size_t i = 0; i < count; ++i) {
      if (sig == "ri")
        ChildOffsets(U32(list + 4 + 4 * i), out);
      else
        out->push_back(U32(list + 4 + width * i));
    }
  }
};

}  // namespace

std::vector<SubkeyListEntry> ReadSubkeyList(const std::string& hiveFile, const std::string& keyPath) {
  std::ifstream in(hiveFile, std::ios::binary);
  // A file that cannot be opened reads as empty and then fails the size check below.
  Image image{std::string(std::istreambuf_iterator<char>(in), {})};
  if (image.bytes.size() < kBins + 0x20 || image.bytes.compare(0, 4, "regf") != 0)
    throw std::runtime_error("not a hive: " + hiveFile);
  uint32_t key = image.U32(0x24);
  std::stringstream path(keyPath);
  std::string name;
  while (std::getline(path, name, '\\')) {
    // Empty names from leading or doubled backslashes are skipped, so an empty path gives the
    // root's list.
    if (!name.empty()) key = image.Child(key, name);
  }
  return image.List(key);
}

}  // namespace clonetest
