/*
 * Loads, creates and rewrites the host's one identity record, and converts its timestamp to and
 * from text. LoadOrCreateIdentity is the centre: it turns the file into an Identity whose private
 * key is rebuilt from the stored seed, falling back to a new record or a new key. The unattended
 * switches go through that same load, change the credentials and write the whole record back
 * through SaveIdentity. Nothing is held in memory between calls; the file is what they share.
 */
#include "agent/identity.h"

#include <cstdio>

#include "agent/config_dir.h"
#include "agent/fs.h"
#include "authn/authn.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "protocol/device_id.h"
#include "secure/secure.h"

namespace tavmir::agent {

namespace json = base::json;

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// newKey fills signSeed and privateKey with a fresh Ed25519 key.
Status newKey(Identity& id) {
  auto key = secure::NewIdentityKey();
  if (!key) return tl::unexpected(key.error());
  id.privateKey = std::move(key->privateKey);
  // The first 32 bytes of the private key are the seed, so these 64 hex characters are enough to
  // rebuild the whole key on the next load.
  id.signSeed = base::HexEncode(ByteView(id.privateKey.data(), 32));
  return OK();
}

Result<Identity> brandNew(const std::string& path) {
  Identity id;
  auto devID = protocol::NewDeviceID();
  if (!devID) return tl::unexpected(devID.error());
  id.deviceId = std::move(*devID);
  id.createdAt = FormatRFC3339Local(std::chrono::system_clock::now());
  if (auto st = newKey(id); !st) return tl::unexpected(st.error());
  // If the write fails the caller gets the error, not an identity that exists in memory only.
  if (auto st = SaveIdentity(path, id); !st) return tl::unexpected(st.error());
  return id;
}

// readRecord parses the file into id; false when it is not a usable record.
bool readRecord(const std::string& path, Identity& id) {
  auto data = base::ReadFile(path);
  if (!data) return false;
  auto j = json::ParseObject(AsString(*data));
  if (!j) return false;
  // Fields are filled as they are read, so a false return can leave id partly set; the caller then
  // drops it for the one brandNew builds.
  if (!json::Get(*j, "deviceId", id.deviceId)) return false;
  if (!json::Get(*j, "signSeed", id.signSeed)) return false;
  if (!json::Get(*j, "passwordHash", id.passwordHash)) return false;
  if (!json::Get(*j, "totpSecret", id.totpSecret)) return false;
  // createdAt: absent or null is the zero time; any text must parse.
  auto it = j->find("createdAt");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_string()) return false;
    id.createdAt = it->get<std::string>();
    if (!ParseRFC3339(id.createdAt)) return false;
  }
  return true;
}

// Reads exactly n decimal digits at pos, e.g. "07" gives 0, then 7. The length test keeps the loop
// inside s; out is meaningful only on true.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Replaces both credentials together; an empty string clears one, because EncodeIdentity leaves it
// out. ID, createdAt and seed pass through from the load.
Status saveUnattended(const std::string& dir, const std::string& hash, const std::string& secret) {
  auto id = LoadOrCreateIdentity(dir);
  if (!id) return tl::unexpected(id.error());
  id->passwordHash = hash;
  id->totpSecret = secret;
  auto path = IdentityPath(dir);
  if (!path) return tl::unexpected(path.error());
  return SaveIdentity(*path, *id);
}

}  // namespace

// The view points into privateKey and is valid only while that buffer is; a key not yet set gives
// an empty view.
ByteView Identity::PublicKey() const {
  if (privateKey.size() != secure::IdentityPrivateSize) return {};
  return ByteView(privateKey.data() + 32, 32);
}

std::string Identity::Fingerprint() const { return secure::IdentityFingerprint(PublicKey()); }

Result<std::string> IdentityPath(const std::string& dir) {
  auto d = DataDir(dir);
  if (!d) return d;
  return base::PathToUTF8(base::PathFromUTF8(*d) / IdentityFileName);
}

std::string EncodeIdentity(const Identity& id) {
  json::Json j = json::Json::object();
  json::Put(j, "deviceId", id.deviceId);
  // An unset time is written as the zero time, which ParseRFC3339 accepts, so the record loads
  // again after being saved.
  json::Put(j, "createdAt", id.createdAt.empty() ? std::string(kZeroTime) : id.createdAt);
  json::Put(j, "signSeed", id.signSeed);
  json::PutOmit(j, "passwordHash", id.passwordHash);
  json::PutOmit(j, "totpSecret", id.totpSecret);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw from dump.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status SaveIdentity(const std::string& path, const Identity& id) {
  return base::WritePrivateFile(path, AsBytes(EncodeIdentity(id)));
}

Result<Identity> LoadOrCreateIdentity(const std::string& dir) {
  auto d = DataDir(dir);
  if (!d) return tl::unexpected(d.error());
  if (auto st = base::EnsurePrivateDir(*d); !st) return tl::unexpected(st.error());
  std::string path = base::PathToUTF8(base::PathFromUTF8(*d) / IdentityFileName);

  Identity id;
  if (!readRecord(path, id) || id.deviceId.size() != 9) return brandNew(path);

  auto seed = base::HexDecode(id.signSeed);
  if (seed && seed->size() == 32) {
    auto key = secure::IdentityFromSeed(*seed);
    if (key) {
      id.privateKey = std::move(key->privateKey);
      return id;
    }
  }
  // A damaged seed: keep the device ID and credentials, make a new key.
  if (auto st = newKey(id); !st) return tl::unexpected(st.error());
  if (auto st = SaveIdentity(path, id); !st) return tl::unexpected(st.error());
  return id;
}

Result<std::string> EnableUnattended(const std::string& dataDir, const std::string& password, bool withTOTP) {
  if (password.empty()) return MakeError("agent: unattended password must not be empty");
  // Hash and secret are both made before the file is touched, so a failure in either leaves the
  // stored credentials as they were.
  auto hash = authn::HashPassword(password);
  if (!hash) return tl::unexpected(hash.error());
  std::string secret;
  if (withTOTP) {
    auto s = authn::NewTOTPSecret();
    if (!s) return tl::unexpected(s.error());
    secret = std::move(*s);
  }
  if (auto st = saveUnattended(dataDir, *hash, secret); !st) return tl::unexpected(st.error());
  return secret;
}

Status DisableUnattended(const std::string& dataDir) { return saveUnattended(dataDir, "", ""); }

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  // Floor, not truncation, keeps nanos at zero or above before 1970 too: -0.25 s splits into
  // second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  long off = 0;
  localTime(tt, tm, off);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    // 120 ms prints as .120000000 and is trimmed to .12. The loop stops because nanos > 0 leaves a
    // non-zero digit.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, since -1800 / 3600 is 0 and would lose it. An offset of -27000
    // s gives 7 and 450 % 60 = 30, so -07:30.
    long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

bool ParseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, se;
  // The size test precedes the first index into s; 20 is the shortest valid text, 19 characters of
  // date and time plus Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return false;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before kDays[mo - 1] is read. February allows 29 here, and the
  // leap-year test below narrows it.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start || pos - start > 9) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int oh, om;
  // Six characters are the sign plus HH:MM; requiring them to end the text keeps the indexes in
  // range and refuses anything trailing.
  if (pos + 6 != s.size() || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

}  // namespace tavmir::agent
