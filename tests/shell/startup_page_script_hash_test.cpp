// The startup page's compiled-in files keep one content-security-policy hash: that of the copy
// script. The page's inline script has none (the page is served without a policy).

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "startup/startup_page.hpp"
#include "support/sha256.hpp"

namespace {

// The hash source of the policy syntax for `bytes`, computed here with OpenSSL's own encoder.
std::string hash_source(std::string_view bytes) {
  auto hash = support::sha256::Sha256::create();
  EXPECT_TRUE(hash.has_value());
  hash->update(bytes);
  const auto digest = hash->finish();
  EXPECT_TRUE(digest.has_value());
  std::string encoded(4 * ((digest->size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest->data(),
                                      static_cast<int>(digest->size()));
  encoded.resize(static_cast<std::size_t>(written));
  return "'sha256-" + encoded + "'";
}

TEST(StartupPageScriptHash, OnlyTheCopyScriptHasAHash) {
  const auto assets = startup_page::embedded_assets();
  std::map<std::string, std::vector<std::string>> hashes;
  for (const std::string& key : assets->keys()) {
    const auto asset = assets->load(key);
    ASSERT_TRUE(asset.has_value()) << asset.error();
    if (!asset->script_hashes.empty()) {
      hashes[key] = asset->script_hashes;
    }
  }
  const auto copy_script = assets->load("/startup-copy.js");
  ASSERT_TRUE(copy_script.has_value());
  EXPECT_EQ(hashes, (std::map<std::string, std::vector<std::string>>{
                        {"/startup-copy.js", {hash_source(copy_script->bytes)}}}));

  // The page does have an inline script, which stays without a hash.
  const auto index = assets->load("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(index->bytes, testing::HasSubstr("<script>"));
}

}  // namespace
