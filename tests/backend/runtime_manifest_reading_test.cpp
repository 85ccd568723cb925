// The two readers of "runtime-manifest.json": the direct reader, which takes a well-formed manifest
// straight into its record, and the general one through the strict JSON reader. Whatever the
// direct reader returns must be what the general one returns, and a manifest it declines must get
// the general reader's exact result, message and position included.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/launch_plan.hpp"
#include "backend/launch_plan_manifest.hpp"

namespace {

using launch_plan::RuntimeManifest;
using launch_plan::manifest_reading::read_direct;
using launch_plan::manifest_reading::read_general;

// Two distinct 64-character digests, so the expected record shows which value went to the index
// digest and which to each entry.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// A manifest as the bundle tool writes it, with keys the format does not list at every level.
std::string typical_manifest() {
  // The unknown keys must be skipped, including a repeated "python" inside an unknown object. The
  // integer fits in 64 bits. The second entry has no size, and its digest keeps a leading space
  // and trailing tab, which the readers must keep verbatim.
  return R"({
  "schema": 2,
  "desktopVersion": "1.2.3",
  "coreVersion": "v1.2.3",
  "python": "python/bin/python3",
  "entrypoint": "launch_backend.py",
  "build": {"date": "2026-12-01", "flags": [true, false, null, -0, 0.5, 123456789012345678], "nested": {"python": 1, "python": 2}},
  "webui": {
    "version": "1.2.3",
    "indexSha256": ")" + DIGEST_A + R"(",
    "extra": [],
    "entryAssets": [
      {"path": "assets/app.js", "sha256": ")" + DIGEST_B + R"(", "size": 10},
      {"path": "资源\\主.css", "sha256": " )" + DIGEST_A + R"(\t"}
    ]
  }
}
)";
}

// Both readers agree on `text`: the same manifest, or the general reader's error from the public
// reader when the direct one declines.
void expect_agreement(std::string_view text) {
  // The general reader runs first, so its error can be printed when the direct reader takes a
  // manifest that the general one refuses.
  const auto general = read_general(text);
  const auto direct = read_direct(text);
  // The check runs one way only: a direct reader that declines owes nothing itself, as long as the
  // public reader below then matches the general one.
  if (direct) {
    ASSERT_TRUE(general.has_value()) << "direct reader took a manifest the general one refuses ("
                                     << general.error() << "): " << text;
    EXPECT_EQ(*direct, *general) << text;
  }
  // The public reader must match the general reader on both paths: the same record on success, and
  // the same message text, position included, on failure.
  const auto parsed = launch_plan::parse_runtime_manifest(text);
  // This is an ASSERT, so the dereference or error() call below always reads the side that
  // actually holds a value.
  ASSERT_EQ(parsed.has_value(), general.has_value()) << text;
  if (parsed) {
    EXPECT_EQ(*parsed, *general) << text;
  } else {
    EXPECT_EQ(parsed.error(), general.error()) << text;
  }
}

TEST(RuntimeManifestReading, TheDirectReaderTakesAWellFormedManifestWhole) {
  // The raw string's `\\` decodes to a single backslash, which is the same as the C++ literal
  // `"资源\\主.css"` in the expected record.
  const auto manifest = read_direct(typical_manifest());
  ASSERT_TRUE(manifest.has_value());
  // Only these fields are set. So schema, build, the extra list and the first entry's size must
  // leave the record at its defaults.
  const RuntimeManifest expected{
      .python = "python/bin/python3",
      .entrypoint = "launch_backend.py",
      .desktop_version = "1.2.3",
      .core_version = "v1.2.3",
      .webui = launch_plan::RuntimeWebuiAttestation{
          "1.2.3", DIGEST_A,
          {{"assets/app.js", DIGEST_B}, {"资源\\主.css", " " + DIGEST_A + "\t"}}}};
  EXPECT_EQ(*manifest, expected);
  // The public reader must also give this same record for the typical manifest.
  expect_agreement(typical_manifest());
}

TEST(RuntimeManifestReading, UnusualAndHostileManifestsGetTheGeneralReadersResult) {
  // A depth of 200 bracket levels goes past the general reader's recursion limit. The 100-level
  // text below stays within it, so that case reads.
  const std::string deep_unknown =
      R"({"x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string nested_unknown =
      R"({"x": )" + std::string(100, '[') + std::string(100, ']') + "}";
  // A case with direct false and an empty error is one the direct reader declines but the general
  // one reads. These are the cases that test the fallback.
  const struct {
    std::string name;
    std::string text;
    bool direct;  // whether the direct reader takes it
    // The general reader's message when it refuses the text (empty: it reads it).
    std::string error;
  } cases[] = {
      {"empty object", "{}", true, ""},
      {"nulls read as absent", R"({"python": null, "webui": null, "coreVersion": null})", true, ""},
      {"simple escapes", R"({"python": "a\/b\\c\"d\n\t"})", true, ""},
      {"repeated unknown keys", R"({"x": 1, "x": {"y": 1, "y": 2}, "x": "z"})", true, ""},
      {"unicode escape in a value", R"({"python": "\u0061\ud83d\ude00"})", false, ""},
      {"escaped listed key", R"({"pyth\u006fn": "a"})", false, ""},
      {"escaped listed key repeated", R"({"python": "a", "pyth\u006fn": "b"})", false,
       "duplicate field `python` at line 1 column 29"},
      {"exponent", R"({"x": 1e5})", false, ""},
      {"integer beyond 64 bits", R"({"x": 123456789012345678901234567890})", false, ""},
      {"number out of range", R"({"x": 1e400})", false, "number out of range at line 1 column 11"},
      {"tiny number", R"({"x": 1e-400})", false, ""},
      {"leading zero", R"({"x": 01})", false, "invalid number at line 1 column 8"},
      {"lone minus", R"({"x": -})", false, "invalid number at line 1 column 8"},
      {"fraction without digits", R"({"x": 1.})", false, "invalid number at line 1 column 9"},
      {"nesting the general reader allows", nested_unknown, false, ""},
      {"nesting beyond the limit", deep_unknown, false,
       "recursion limit exceeded at line 1 column 133"},
      {"repeated root key", R"({"coreVersion": "1", "coreVersion": "1"})", false,
       "duplicate field `coreVersion` at line 1 column 34"},
      {"repeated attestation key", R"({"webui": {"version": "1", "version": "1"}})", false,
       "duplicate field `version` at line 1 column 36"},
      {"repeated entry key",
       R"({"webui": {"entryAssets": [{"path": "a.js", "path": "b.js"}]}})", false,
       "duplicate field `path` at line 1 column 50"},
      {"listed key as null where a string is needed",
       R"({"webui": {"version": null, "indexSha256": "x", "entryAssets": []}})", false,
       "invalid type: null, expected a string at line 1 column 26"},
      {"number where a string is needed", R"({"python": 5})", false,
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"entry that is not an object", R"({"webui": {"entryAssets": [5]}})", false,
       "invalid type: integer `5`, expected struct RuntimeWebuiEntryDigest at line 1 column 28"},
      {"entry without its digest", R"({"webui": {"entryAssets": [{"path": "a.js"}]}})", false,
       "missing field `sha256` at line 1 column 43"},
      {"attestation without its list", R"({"webui": {"version": "1", "indexSha256": "x"}})",
       false, "missing field `entryAssets` at line 1 column 46"},
      {"root that is an array", "[]", false,
       "invalid type: sequence, expected struct RuntimeManifest at line 1 column 0"},
      {"empty text", "", false, "EOF while parsing a value at line 1 column 0"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
      {"trailing characters", "{} x", false, "trailing characters at line 1 column 4"},
      {"trailing comma in an object", R"({"x": 1,})", false, "trailing comma at line 1 column 9"},
      {"trailing comma in an array", R"({"x": [1,]})", false, "trailing comma at line 1 column 10"},
      {"unterminated string", R"({"python": "a)", false,
       "EOF while parsing a string at line 1 column 13"},
      {"control character in a string", "{\"x\": \"a\tb\"}", false,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"NUL byte in a string", std::string("{\"x\": \"a\0b\"}", 12), false,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"invalid UTF-8 in an unknown value", "{\"x\": \"a\xFF\"}", false,
       "invalid unicode code point at line 1 column 10"},
      {"invalid UTF-8 in a key", "{\"\xC3\": 1}", false,
       "invalid unicode code point at line 1 column 4"},
      {"encoded surrogate", "{\"python\": \"\xED\xA0\x80\"}", false,
       "invalid unicode code point at line 1 column 16"},
      {"valid UTF-8 in a key", "{\"\xC3\xA9\": \"\xE2\x82\xAC\"}", true, ""},
      {"unknown escape", R"({"x": "\q"})", false, "invalid escape at line 1 column 9"},
      {"broken literal", R"({"x": nul})", false, "expected ident at line 1 column 10"},
      {"missing colon", R"({"x" 1})", false, "expected `:` at line 1 column 6"},
      {"missing comma", R"({"x": 1 "y": 2})", false, "expected `,` or `}` at line 1 column 9"},
      {"key that is not a string", R"({x: 1})", false, "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // Every failure inside the loop is tagged with the case's name.
    SCOPED_TRACE(c.name);
    // Acceptance is checked exactly in both directions. A case the direct reader should decline
    // therefore proves it does decline, rather than quietly agreeing.
    EXPECT_EQ(read_direct(c.text).has_value(), c.direct);
    const auto general = read_general(c.text);
    // An empty error string means the general reader should read the text without error.
    if (c.error.empty()) {
      EXPECT_TRUE(general.has_value()) << general.error();
    } else {
      ASSERT_FALSE(general.has_value());
      // The full message is compared, so any drift in wording or in line and column counting fails
      // here.
      EXPECT_EQ(general.error(), c.error);
    }
    // Each case also goes through the agreement check, so the public reader's result is checked
    // against the general reader's for every case.
    expect_agreement(c.text);
  }
}

// Manifests mutated at random, a few bytes at a time, from JSON's own punctuation and bytes that
// break UTF-8: the readers must agree on every one. A fixed seed keeps the run repeatable.
TEST(RuntimeManifestReading, ReadersAgreeOnRandomlyMutatedManifests) {
  const std::string base = typical_manifest();
  // The alphabet holds JSON punctuation, digits and exponent signs, and escape and literal
  // letters. It also has 0x80 (a lone continuation byte), 0xC3 (a lead byte with no continuation)
  // and 0xFF (never valid in UTF-8).
  constexpr std::string_view ALPHABET = "{}[]\",:\\ \n0123456789eE.-+uabfnrtl\x80\xC3\xFF";
  // A fixed seed makes every run produce the same 20000 mutated texts, so a failure can be
  // reproduced.
  std::mt19937 random(20261213);
  int direct_reads = 0;
  int general_refusals = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    // Each round applies one to three edits to a fresh copy of the base manifest.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position ranges over 0 to size inclusive, so an insert can append at the end. Erase
      // and replace skip that end position.
      const std::size_t at = random() % (text.size() + 1);
      const char byte = ALPHABET[random() % ALPHABET.size()];
      // Each edit picks one of three kinds with equal odds: insert a byte, erase a byte, or
      // replace a byte.
      switch (random() % 3) {
        case 0: text.insert(at, 1, byte); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = byte; break;
      }
    }
    // These counters only measure coverage; correctness is judged by the agreement check.
    direct_reads += read_direct(text).has_value() ? 1 : 0;
    general_refusals += read_general(text).has_value() ? 0 : 1;
    expect_agreement(text);
    // The loop stops at the first failure, so one disagreement does not produce thousands of
    // repeated reports.
    if (HasFailure()) {
      break;
    }
  }
  // Both ways were exercised: mutations that keep the manifest well formed (inside strings) and
  // mutations that break it.
  EXPECT_GT(direct_reads, 1000);
  // With 20000 rounds, more than 1000 each of direct reads and general refusals shows that both
  // the direct path and the refusal path were reached.
  EXPECT_GT(general_refusals, 1000);
}

}  // namespace
