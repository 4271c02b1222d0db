/*
 * Gives each test its own configuration directory and a fresh, available in-memory credential
 * store, installed in SetUp and exchanged for the previous one in TearDown. A derived fixture that
 * overrides either method must call the one here too.
 */
#pragma once
// Per-test configuration directory with an in-memory credential store.
#include "servers/credentials.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace bf::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = std::make_shared<InMemoryCredentialBackend>(true);
        previous_ = set_credential_backend(keyring);
    }
    void TearDown() override { set_credential_backend(previous_); }

    fs::path servers_file() const { return cfg.dir() / "servers.json"; }
    fs::path trustbook_file() const { return cfg.dir() / "trustbook"; }

    ScopedConfigDir cfg;
    std::shared_ptr<InMemoryCredentialBackend> keyring;

private:
    std::shared_ptr<CredentialBackend> previous_;
};

}  // namespace bf::testing
