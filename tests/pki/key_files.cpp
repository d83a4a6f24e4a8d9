/*
 * Reads PEM key fixtures by name, turns them into private or public key records and hands out
 * references to the stored copies.
 */
#include "key_files.h"

#include "pki_files.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kyt_test {
namespace {

template <typename Key> const Key& Load(const std::string& name)
{
    // The lock and the map exist once per Key type, so a name is looked up only among keys of its
    // own kind.
    static std::mutex lock;
    static std::map<std::string, Key> keys;
    std::lock_guard<std::mutex> guard(lock);
    auto it = keys.find(name);
    if (it == keys.end()) {
        Key key{};
        auto pem = pki::x509::Pem::parse(PkiFixture(name));
        if (!pem) {
            ADD_FAILURE() << name << ": " << pem.error().text();
        } else if (auto read = decltype(key)::from_pem(*pem); !read) {
            ADD_FAILURE() << name << ": " << read.error().text();
        } else {
            key = std::move(read).value();
        }
        // A std::map does not move its elements when others are added, so references returned
        // earlier stay valid.
        it = keys.emplace(name, std::move(key)).first;
    }
    return it->second;
}

} // namespace

const pki::x509::PrivateKey& FixturePrivateKey(const std::string& name)
{
    return Load<pki::x509::PrivateKey>(name);
}

const pki::x509::SubjectPublicKeyInfo& FixturePublicKey(const std::string& name)
{
    return Load<pki::x509::PublicKey>(name).info;
}

} // namespace kyt_test
