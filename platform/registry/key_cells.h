// A new key written straight into a hive's pages (hive_cells.h), as Windows
// keeps one: a key cell sharing its parent's security cell (whose count of
// references rises), and the parent's sub-key list (or, below an index
// root, the leaf the name falls in) written anew with the new entry at its
// place in Windows' order, hashed or hinted as the list's kind wants
// (key_name.h). Only the usual shapes are written here; anything else is
// left to the caller's other way (hivex).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class PagedHive;

// Adds the key `name` (this code page, 1 to 255 characters) below the key
// whose cell is at `parent` (a hivex handle: the cell's file offset), which
// has no child of that name; the new key's and its parent's last-write
// times become now. Returns the new key's handle; 0 when a cell involved is
// not of a shape written here, the name is already there, or a page cannot
// be read. The hive's pages may then hold part of the change: they are not
// to be used.
size_t AddKeyCells(PagedHive* hive, size_t parent, const std::string& name);

}  // namespace platform
