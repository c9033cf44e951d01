#include <algorithm>

#include "base/log.h"
#include "codec/codec.h"
#include "codec/tile_codec.h"
#include "codec/tiles2.h"

namespace tavmir::codec {

void Registry::Register(const std::string& name, Factory factory) {
  std::lock_guard lock(mu_);
  if (factories_.count(name) != 0) {
    // Two codecs under one name is a build mistake, caught at start-up.
    base::Logger().Fatal("codec: duplicate registration for " + name);
  }
  factories_.emplace(name, std::move(factory));
  order_.push_back(name);
}

std::optional<Factory> Registry::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = factories_.find(name);
  if (it == factories_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<Encoder> Registry::NewEncoder(std::string_view name) const {
  auto f = Lookup(name);
  if (!f || !f->NewEncoder) return nullptr;
  return f->NewEncoder();
}

std::unique_ptr<Decoder> Registry::NewDecoder(std::string_view name) const {
  auto f = Lookup(name.empty() ? kTiles : name);
  if (!f || !f->NewDecoder) return nullptr;
  return f->NewDecoder();
}

std::vector<std::string> Registry::Offered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& n : order_) {
    if (n != kTiles) out.push_back(n);
  }
  out.emplace_back(kTiles);
  return out;
}

std::string Registry::Select(std::span<const std::string> names) const {
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    if (factories_.count(n) != 0) return n;
  }
  return std::string(kTiles);
}

Registry& Registry::Default() {
  // Built on first use, so the built-in codec is present whatever the order
  // of static initialisation and whether or not the linker kept any other
  // object of this library.
  static Registry* registry = [] {
    auto* r = new Registry();
    // "tiles2" first: a viewer offers it before "tiles", which every peer
    // of this system knows.
    r->Register(std::string(kTiles2),
                Factory{[] { return std::unique_ptr<Encoder>(new tiles2Encoder(kTileSize)); },
                        [] { return std::unique_ptr<Decoder>(new tiles2Decoder()); }});
    r->Register(std::string(kTiles),
                Factory{[] { return std::unique_ptr<Encoder>(new tileEncoder(kTileSize)); },
                        [] { return std::unique_ptr<Decoder>(new tileDecoder()); }});
    return r;
  }();
  return *registry;
}

void Register(const std::string& name, Factory factory) {
  Registry::Default().Register(name, std::move(factory));
}
std::optional<Factory> Lookup(std::string_view name) { return Registry::Default().Lookup(name); }
std::unique_ptr<Encoder> NewEncoder(std::string_view name) {
  return Registry::Default().NewEncoder(name);
}
std::unique_ptr<Decoder> NewDecoder(std::string_view name) {
  return Registry::Default().NewDecoder(name);
}
std::vector<std::string> Offered() { return Registry::Default().Offered(); }
std::string Select(std::span<const std::string> names) { return Registry::Default().Select(names); }

}  // namespace tavmir::codec
