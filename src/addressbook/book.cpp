/*
 * Keeps the saved devices in a vector and mirrors that vector to a JSON file. Open fills it
 * through decodeFile; Add, SetFav, Remove and Touch change it under mu_ and pass the whole list,
 * encoded by encodeFile, to saveEncoded. Memory is updated before the write, so a failed write
 * does not undo the change. oversized_ blocks these changes, and everHeld_ decides whether the
 * list is written as an array or as null.
 */
#include "addressbook/book.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/json.h"
#include "base/paths.h"

namespace tavmir::addressbook {

namespace json = base::json;

namespace {

json::Json deviceJson(const Device& d) {
  json::Json j = json::Json::object();
  json::Put(j, "id", d.ID);
  json::PutOmit(j, "alias", d.Alias);
  json::PutOmit(j, "lastUsed", d.LastUsed);
  json::PutOmit(j, "fav", d.Fav);
  return j;
}

// everHeld separates two kinds of empty book: Remove on one that never had entries writes null,
// while removing the last entry writes [].
std::string encodeFile(const std::vector<Device>& devices, bool everHeld) {
  if (!everHeld) return "null";
  json::Json arr = json::Json::array();
  for (const auto& d : devices) arr.push_back(deviceJson(d));
  return base::json::DumpIndented(arr, 2);
}

// decodeDevice reads the keys that hold the right type and skips the others.
Device decodeDevice(const json::Json& obj) {
  Device d;
  if (auto it = obj.find("id"); it != obj.end() && it->is_string()) d.ID = it->get<std::string>();
  if (auto it = obj.find("alias"); it != obj.end() && it->is_string()) d.Alias = it->get<std::string>();
  if (auto it = obj.find("lastUsed"); it != obj.end()) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so this branch takes only negative values. A number above the int64_t maximum, such
    // as 9223372036854775808, fits neither branch and leaves LastUsed at 0, as does 1.5.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      d.LastUsed = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      d.LastUsed = static_cast<int64_t>(it->get<uint64_t>());
    }
  }
  if (auto it = obj.find("fav"); it != obj.end() && it->is_boolean()) d.Fav = it->get<bool>();
  return d;
}

std::vector<Device> decodeFile(std::string_view content, bool& held) {
  held = false;
  std::vector<Device> out;
  auto parsed = json::Parse(content);
  if (!parsed || !parsed->is_array()) return out;
  // An array counts as held even when it is empty or all its elements are dropped below, so the
  // next save writes [] and not null.
  held = true;
  for (const auto& el : *parsed) {
    if (!el.is_object()) continue;
    Device d = decodeDevice(el);
    // An entry without an ID can be neither connected to nor removed.
    if (d.ID.empty()) continue;
    out.push_back(std::move(d));
  }
  return out;
}

const std::string& label(const Device& d) { return d.Alias.empty() ? d.ID : d.Alias; }

}  // namespace

namespace {

// Each limit message must start with this text, because IsLimitError has nothing else to go by.
constexpr const char* kLimitPrefix = "addressbook: ";

Error oversizedError() { return Error("addressbook: the book file is over 1 MiB and was left unchanged"); }

}  // namespace

bool IsLimitError(const Error& e) { return e.message().rfind(kLimitPrefix, 0) == 0; }

std::unique_ptr<Book> Book::Open(const std::string& path) {
  std::unique_ptr<Book> b(new Book(path));
  if (path.empty()) return b;
  std::error_code ec;
  const auto size = std::filesystem::file_size(base::PathFromUTF8(path), ec);
  // A missing file sets ec and falls through to ReadFile, whose failure gives the empty book. A
  // file of exactly 1 MiB is still read.
  if (!ec && size > MaxFileBytes) {
    b->oversized_ = true;
    return b;
  }
  auto content = base::ReadFile(path);
  if (!content) return b;
  b->devices_ = decodeFile(AsString(*content), b->everHeld_);
  return b;
}

std::vector<Device> Book::List() {
  std::vector<Device> out;
  {
    std::lock_guard lock(mu_);
    out = devices_;
  }
  // Sorting the copy needs no lock. The sort is stable, so entries with the same time and label
  // stay in insertion order.
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
    if (a.LastUsed != b.LastUsed) return a.LastUsed > b.LastUsed;
    return label(a) < label(b);
  });
  return out;
}

Status Book::Add(const std::string& id, const std::string& alias) {
  if (id.size() > MaxFieldBytes) return MakeError("addressbook: id too long");
  if (alias.size() > MaxFieldBytes) return MakeError("addressbook: alias too long");
  std::lock_guard lock(mu_);
  if (oversized_) return tl::unexpected(oversizedError());
  // The change is made on a copy, so the refusals below leave devices_ and the file untouched.
  std::vector<Device> next = devices_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Device& d) { return d.ID == id; });
  if (it != next.end()) {
    it->Alias = alias;
  } else {
    if (next.size() >= MaxDevices) return MakeError("addressbook: too many devices");
    next.push_back(Device{.ID = id, .Alias = alias});
  }
  // The text checked against the file limit is the one saved.
  const std::string text = encodeFile(next, true);
  if (text.size() > MaxFileBytes) return MakeError("addressbook: the book file would exceed 1 MiB");
  devices_ = std::move(next);
  everHeld_ = true;
  return saveEncoded(text);
}

Status Book::SetFav(const std::string& id, bool fav) {
  std::lock_guard lock(mu_);
  if (oversized_) return tl::unexpected(oversizedError());
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.ID == id; });
  if (it == devices_.end()) return {};
  it->Fav = fav;
  return save();
}

Status Book::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (oversized_) return tl::unexpected(oversizedError());
  std::erase_if(devices_, [&](const Device& d) { return d.ID == id; });
  return save();
}

void Book::Touch(const std::string& id) {
  std::lock_guard lock(mu_);
  if (oversized_) return;
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.ID == id; });
  if (it == devices_.end()) return;
  it->LastUsed = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  (void)save();
}

Status Book::save() {
  if (path_.empty()) return {};
  return saveEncoded(encodeFile(devices_, everHeld_));
}

Status Book::saveEncoded(const std::string& text) {
  // Add calls this directly, without the check in save(), so a book without a path has to be
  // caught here too.
  if (path_.empty()) return {};
  // A folder that cannot be made shows up as the write's error below.
  auto parent = base::PathFromUTF8(path_).parent_path();
  if (!parent.empty()) (void)base::EnsurePrivateDir(base::PathToUTF8(parent));
  return base::WritePrivateFile(path_, AsBytes(text));
}

std::string EncodeDeviceList(const std::vector<Device>& devices) {
  json::Json arr = json::Json::array();
  for (const auto& d : devices) arr.push_back(deviceJson(d));
  return json::Dump(arr);
}

}  // namespace tavmir::addressbook
