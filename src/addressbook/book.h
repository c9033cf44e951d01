// Device book: the remote devices the user saved in the app, each with an
// optional alias, a favourite mark and the time of the last connection.
//
// The book lives in one file, devices.json (mode 0600 in a 0700 folder): a
// JSON array of Device objects in insertion order, indented by two spaces,
// without a final line feed; '<', '>' and '&' inside strings are written as
// \u003c, \u003e, \u0026. Keys, in this order:
//
//   "id"        string   always written: the ID as entered, blanks removed
//   "alias"     string   left out when empty
//   "lastUsed"  integer  Unix seconds of the last connection, left out when 0
//   "fav"       bool     left out when false
//
//   [
//     {
//       "id": "123456789",
//       "alias": "office",
//       "lastUsed": 1781400000,
//       "fav": true
//     }
//   ]
//
// A book that has never held an entry is written as "null". The file is read
// once, by Open: a missing, unreadable or malformed file gives an empty book;
// array elements that are not objects, keys holding a value of the wrong type
// (that key is skipped) and entries left without an ID are dropped, the rest
// is kept; nothing is logged. Every change writes the whole list to
// "devices.json.tmp" and renames it over the file, so a failed save leaves
// the previous file as it was; the in-memory book keeps the change either
// way.
//
// Limits, so that a page (or anyone who can post to the app) cannot make the
// book grow without end: an ID or alias of at most MaxFieldBytes, at most
// MaxDevices entries, a file of at most MaxFileBytes. A change past them is
// refused and changes nothing. A file already larger than MaxFileBytes is
// not read: the book is then empty and refuses every change, so the file is
// left as it is for the user to look at.
//
// Book is owned by the app server. Every method may be called from any
// thread: one mutex serialises all operations, their file writes included.
// Errors are the limits' (IsLimitError: "addressbook: alias too long",
// "addressbook: id too long", "addressbook: too many devices",
// "addressbook: the book file would exceed 1 MiB", "addressbook: the book
// file is over 1 MiB and was left unchanged") and those of writing the file
// ("open <path>.tmp: <reason>", "write <path>.tmp: <reason>",
// "rename <path>: <reason>").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavmir::addressbook {

inline constexpr size_t MaxFieldBytes = 1024;
inline constexpr size_t MaxDevices = 1000;
inline constexpr size_t MaxFileBytes = size_t{1} << 20;

// IsLimitError tells the limits' errors (the caller's request was refused)
// from a failed write.
bool IsLimitError(const Error& e);

struct Device {
  std::string ID;
  std::string Alias;     // empty: no alias
  int64_t LastUsed = 0;  // Unix seconds (UTC); 0: never connected
  bool Fav = false;

  friend bool operator==(const Device&, const Device&) = default;
};

class Book {
 public:
  // Open loads the book kept at path; an empty path gives a book that is
  // never saved. Never fails.
  static std::unique_ptr<Book> Open(const std::string& path);

  // List returns a copy of the entries, most recently used first; entries
  // used at the same second (or never) by label (alias, else ID) in byte
  // order. The stored order is not changed.
  std::vector<Device> List();

  // Add gives the first entry with exactly this ID the alias (an empty alias
  // clears it; place, favourite mark and last use stay), or appends a new
  // entry; then saves. Past a limit nothing changes.
  [[nodiscard]] Status Add(const std::string& id, const std::string& alias);

  // SetFav sets the favourite mark of the first entry with this ID and
  // saves; an unknown ID changes nothing and saves nothing.
  [[nodiscard]] Status SetFav(const std::string& id, bool fav);

  // Remove drops every entry with this ID and saves, also when none matched.
  [[nodiscard]] Status Remove(const std::string& id);

  // Touch stamps the first entry with this ID with the current time and
  // saves, ignoring a save error; an unknown ID is not added.
  void Touch(const std::string& id);

 private:
  explicit Book(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] Status save();  // caller holds mu_
  // saveEncoded writes the list already encoded as text; caller holds mu_.
  [[nodiscard]] Status saveEncoded(const std::string& text);

  std::mutex mu_;  // guards everything below, held across saves
  const std::string path_;
  std::vector<Device> devices_;  // insertion order
  bool everHeld_ = false;        // false: the list is written as "null"
  bool oversized_ = false;       // the file was over MaxFileBytes: no change is made
};

// EncodeDeviceList is the compact JSON array that "/devices" answers, keys
// and omissions as in the file, '<', '>' and '&' escaped, no line feed; an
// empty list is "[]".
std::string EncodeDeviceList(const std::vector<Device>& devices);

}  // namespace tavmir::addressbook
