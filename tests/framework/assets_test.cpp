/*
 * Exercises the asset store. Files embedded by the build tool come back equal to the fixture
 * files, with their content type and script hashes. Request paths map to keys, and assets inserted
 * at runtime (Brotli-compressed here by compress) decompress on load, while corrupt data is
 * reported per key. The embedding tool itself is also run as a process against a temporary folder.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "framework/assets.hpp"
#include "framework_tests/embedded_assets.hpp"

namespace framework {
namespace {

// The root is VELMORA_SOURCE_ROOT, or the current directory when that is unset. A missing file
// records a failure and returns an empty string, so the comparison that follows also fails.
std::string fixture(const std::string& name) {
    const char* root = std::getenv("VELMORA_SOURCE_ROOT");
    std::string base = root != nullptr ? root : ".";
    std::ifstream in(base + "/tests/framework/assets_fixture/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "fixture " << name << " not found under " << base;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // The buffer is Brotli's worst-case bound plus 16 spare bytes. size passes the capacity in and
    // brings the written length back, which the resize then keeps.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, ToolOutputDecompressesToTheOriginalFiles) {
    AssetProvider provider = framework_fixture::embedded_assets();
    // Keys carry a leading slash, and "/app.js" is expected before "/index.html".
    EXPECT_EQ(provider.keys(), (std::vector<std::string>{"/app.js", "/index.html"}));

    auto html = provider.load("/index.html");
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(html->bytes, fixture("index.html"));
    EXPECT_EQ(html->content_type, "text/html");
    // The page's two inline scripts get no hash: pages are served without a policy.
    EXPECT_TRUE(html->script_hashes.empty());

    // get() accepts the key without its leading slash and returns an empty result instead of an
    // error text, unlike load().
    auto script = provider.get("app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->bytes, fixture("app.js"));
    EXPECT_EQ(script->content_type, "text/javascript");
    // The script file's own bytes, hashed independently (Python's hashlib).
    EXPECT_EQ(script->script_hashes,
              std::vector<std::string>{"'sha256-Zginlk+u9kswaxcDz/czd0CQab3KkuxP+2VpkctTEtw='"});
}

TEST(EmbeddedAssets, UnknownKeyIsNotFound) {
    AssetProvider provider = framework_fixture::embedded_assets();
    EXPECT_FALSE(provider.get("/missing.html"));
    auto missing = provider.load("/missing.html");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "asset not found: /missing.html");
    // contains() is exact: "/index.htm" does not match "/index.html".
    EXPECT_FALSE(provider.contains("/index.htm"));
}

TEST(AssetProvider, RequestPathsMapToKeys) {
    struct Case {
        const char* path;
        const char* key;
    };
    // An empty path and "/" both map to "/index.html", query and fragment parts are dropped, and a
    // missing leading slash is added.
    for (const Case& c : {Case{"", "/index.html"}, Case{"/", "/index.html"}, Case{"/?x=1", "/index.html"},
                          Case{"index.html", "/index.html"}, Case{"/a/b.css#top", "/a/b.css"},
                          Case{"/app.js?v=3", "/app.js"}}) {
        EXPECT_EQ(AssetProvider::key_for_path(c.path), c.key) << c.path;
    }
    AssetProvider provider = framework_fixture::embedded_assets();
    auto root = provider.get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bytes, fixture("index.html"));
}

TEST(AssetProvider, InsertedAndCorruptAssets) {
    AssetProvider provider;
    // The key "data/x.json" is inserted without a slash and is reached with one.
    provider.insert("data/x.json", compress(R"({"a":1})"), "application/json");
    auto json = provider.load("/data/x.json");
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->bytes, R"({"a":1})");

    // 5004 bytes are compressed and then cut to half the compressed size. Together with four 0xff
    // bytes, this gives two loads that must fail with "asset <key> cannot be decompressed…" while
    // get() returns nothing.
    auto truncated = compress(std::string(5000, 'z') + "tail");
    truncated.resize(truncated.size() / 2);
    provider.insert("/broken.txt", truncated, "text/plain");
    provider.insert("/garbage.txt", {0xff, 0xff, 0xff, 0xff}, "text/plain");
    for (const char* key : {"/broken.txt", "/garbage.txt"}) {
        auto broken = provider.load(key);
        ASSERT_FALSE(broken) << key;
        EXPECT_TRUE(broken.error().starts_with(std::string("asset ") + key + " cannot be decompressed")) << broken.error();
        EXPECT_FALSE(provider.get(key));
    }
}

TEST(AssetProvider, LargeFileSurvivesTheRoundTrip) {
    std::string big;
    // For a 200000-byte text, letter i is 'a' + (i*7919) % 26 (i=1 gives 15, so 'p'). The text is
    // not one repeated byte, and it must come back byte for byte.
    for (int i = 0; i < 200000; ++i) {
        big += static_cast<char>('a' + (i * 7919) % 26);
    }
    AssetProvider provider;
    provider.insert("/big.txt", compress(big), "text/plain");
    auto loaded = provider.load("/big.txt");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, big);
}

TEST(ContentTypes, ByExtension) {
    // The extension is matched regardless of case. No extension, or an unknown one, gives
    // application/octet-stream.
    EXPECT_EQ(content_type_for("a/index.HTML"), "text/html");
    EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("README"), "application/octet-stream");
    EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace framework

namespace framework {
namespace {

// The tool itself, run as the build runs it: nested keys, and failures that stop the build.
class EmbedToolTest : public ::testing::Test {
protected:
    // SetUp needs VELMORA_BUILD_ROOT and the built tool. It puts css/a.css inside the base folder
    // "site" and outside.txt beside it, outside the base.
    void SetUp() override {
        const char* build = std::getenv("VELMORA_BUILD_ROOT");
        ASSERT_NE(build, nullptr) << "VELMORA_BUILD_ROOT is not set";
        m_tool = std::filesystem::path(build) / "tools" / "velmora_embed_assets";
        ASSERT_TRUE(std::filesystem::exists(m_tool)) << m_tool;
        std::string pattern = (std::filesystem::temp_directory_path() / "embed-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in pattern in place and returns the name of the folder it
        // created.
        m_dir = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(m_dir / "site" / "css");
        std::ofstream(m_dir / "site" / "css" / "a.css") << "body{color:red}";
        std::ofstream(m_dir / "outside.txt") << "x";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload is used so that cleanup never throws from TearDown.
        std::filesystem::remove_all(m_dir, ignored);
    }
    // The tool's stderr is discarded. The std::system status is non-zero whenever the tool fails.
    int run(const std::string& files) {
        std::string command = m_tool.string() + " --function demo::files --base " + (m_dir / "site").string() +
                              " --header " + (m_dir / "out" / "files.hpp").string() + " --source " +
                              (m_dir / "out" / "files.cpp").string() + " --include out/files.hpp " + files +
                              " 2>/dev/null";
        return std::system(command.c_str());
    }
    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::filesystem::path m_tool;
    std::filesystem::path m_dir;
};

TEST_F(EmbedToolTest, WritesNestedKeysUnderTheGivenFunction) {
    ASSERT_EQ(run("css/a.css"), 0);
    std::string source = read(m_dir / "out" / "files.cpp");
    std::string header = read(m_dir / "out" / "files.hpp");
    // demo::files yields the namespace demo and the function files. The one file becomes key
    // "/css/a.css" with text/css and empty hashes.
    EXPECT_NE(source.find("framework::EmbeddedAsset{\"/css/a.css\", DATA_0, \"text/css\", {}}"), std::string::npos) << source;
    EXPECT_NE(source.find("namespace demo {"), std::string::npos);
    EXPECT_NE(header.find("[[nodiscard]] framework::AssetProvider files();"), std::string::npos) << header;
}

// A missing file, a file outside the base given by absolute path, and a call without the required
// options must all fail, and none of them may leave files.cpp behind.
TEST_F(EmbedToolTest, MissingFilesAndFilesOutsideTheBaseFail) {
    EXPECT_NE(run("css/missing.css"), 0);
    EXPECT_NE(run((m_dir / "outside.txt").string()), 0);
    EXPECT_NE(std::system((m_tool.string() + " --function x 2>/dev/null").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "files.cpp"));
}

}  // namespace
}  // namespace framework
