// fuzz_make_seeds writes the seed corpora of the fuzz targets, and the test
// root of the certificate-chain target, from the inputs of the known-answer
// tests and from values made here with the library itself:
//
//   fuzz_make_seeds <fuzz directory>
//
// It replaces the files named "seed-*" in each corpus/<target>/ and leaves
// every other file there (inputs kept from fuzzing runs) alone. Keys are made
// from fixed seeds where the library allows it, so that most seeds come out
// the same on every run; the test PKI and the P-256 keys are new each time.
// No private key is written anywhere.

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/compression.h"
#include "foundation/hex.h"
#include "fuzz_support.h"
#include "keys/device_key.h"
#include "keys/key_pair.h"
#include "keys/public_key_hex.h"
#include "protocol/client/halcyx-web-service.pb.h"
#include "protocol/client/pkps.pb.h"
#include "schema_samples.h"
#include "support/tarnik/jose_signer.h"
#include "support/tarnik/test_pki.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/media_package.h"
#include "tarnik/cpp/p256.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"
#include "engine_routing.h"
#include "web_answer.h"

namespace {

namespace fs = std::filesystem;
using halcyx_fuzz::AppendSized;
using Bytes = std::vector<uint8_t>;
using halcyx::tarnik::ByteSpan;
using halcyx::tarnik::Hash32;
using halcyx::tarnik::encryption::symmetric::SecretKey;
namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;
namespace signing = halcyx::tarnik::signing;
namespace asymmetric = halcyx::tarnik::encryption::asymmetric;

fs::path g_fuzz_dir;
fs::path g_source_dir;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  return halcyx::hexDecode(digits);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Seq(uint8_t first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}
Bytes Sized(const Bytes& b) {
  Bytes out;
  AppendSized(out, b);
  return out;
}
Bytes Sized(const std::string& s) { return Sized(B(s)); }
Bytes Of(ByteSpan span) { return span.to_vector(); }

// Corpus collects the seeds of one target and writes them on destruction.
class Corpus {
 public:
  explicit Corpus(const std::string& target) : dir_(g_fuzz_dir / "corpus" / target) {
    fs::create_directories(dir_);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("seed-", 0) == 0) fs::remove(entry.path());
    }
  }
  ~Corpus() { std::printf("%-14s %zu seeds\n", dir_.filename().string().c_str(), count_); }

  void Add(const std::string& name, const Bytes& bytes) {
    std::string file = "seed-" + name;
    for (char& c : file) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    }
    if (written_.count(file) != 0) throw std::runtime_error("two seeds named " + file);
    written_[file] = true;
    std::ofstream out(dir_ / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir_ / file).string());
    ++count_;
  }

 private:
  fs::path dir_;
  std::map<std::string, bool> written_;
  size_t count_ = 0;
};

// A "field = value" vector file of the tests, as blocks separated by blank lines.
std::vector<std::map<std::string, std::string>> ReadVectors(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::map<std::string, std::string>> blocks(1);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (line.empty() && !blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// ---------------------------------------------------------------------------

void MediaPackages() {
  Corpus c("media_package");
  std::array<uint8_t, 32> key_bytes{};
  for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<uint8_t>(i);
  const SecretKey key(key_bytes);
  aesgcm::InitializationVector iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);

  // The layout vector of the tests: "hello", H = 2, generation 257.
  c.Add("hello-kat", Cat({{0x01},
                          Hex("0005 0c a0a1a2a3a4a5a6a7a8a9aaab 04 00000101 8e7d10412a"
                              "36e1eb4492dec7382ed6e13886c27f06")}));
  const size_t widths[] = {1, 2, 4};
  for (uint8_t w = 0; w < 3; ++w) {
    for (size_t n : {0, 5, 40}) {
      Bytes package;
      aesgcm::encrypt_and_package_e2ee(widths[w], package, Seq(0x61, n), key, iv, 257 + w);
      const std::string name = "e2ee-h" + std::to_string(widths[w]) + "-n" + std::to_string(n);
      c.Add(name, Cat({{w}, package}));
      if (n == 5) {
        Bytes truncated(package.begin(), package.end() - 1);
        c.Add(name + "-short", Cat({{w}, truncated}));
        c.Add(name + "-long", Cat({{w}, package, {0}}));
        Bytes flipped = package;
        flipped[flipped.size() - 1] ^= 1;
        c.Add(name + "-bad-tag", Cat({{w}, flipped}));
        Bytes iv11 = package;
        iv11[widths[w]] = 11;
        c.Add(name + "-iv-length-11", Cat({{w}, iv11}));
      }
    }
  }
  // Additional data of typed entries, for the non-end-to-end reader.
  const Bytes aads[] = {
      Cat({{0x02}, Seq(0x10, 32)}),
      Cat({{0x00}, {0x01}, Seq(0x20, 64), {0x02}, Seq(0x30, 32)}),
      Cat({{0x01}, Seq(0x40, 10)}),  // cut short
      {0x03, 0x00},                  // an unknown type
  };
  for (size_t i = 0; i < sizeof(aads) / sizeof(aads[0]); ++i) {
    Bytes package(
        aesgcm::ciphertext_size_estimate_for_non_e2ee(2, 7, static_cast<uint8_t>(aads[i].size())));
    size_t len = 0;
    aesgcm::encrypt_and_package_with_aad(2, halcyx::tarnik::MutableByteSpan(package), &len,
                                         ByteSpan(Seq(0x70, 7)), key, iv, ByteSpan(aads[i]));
    package.resize(len);
    c.Add("aad-entries-" + std::to_string(i), Cat({{0x01}, package}));
  }
  c.Add("bad-width", Cat({{0x06}, Hex("0005 0c a0a1a2a3a4a5a6a7a8a9aaab 04 00000101")}));
  c.Add("empty", {0x00});
}

void Encodings() {
  Corpus c("encodings");
  // RFC 4648 section 10, both alphabets, from the foundation tests' data file.
  std::ifstream in(g_source_dir / "client/test/foundation/data/base64_rfc4648.txt");
  if (!in) throw std::runtime_error("cannot read the base64 vectors");
  std::string line;
  int row = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cols.push_back(line.substr(start, tab - start));
    }
    cols.push_back(line.substr(start));
    if (cols.size() != 3) continue;
    for (size_t k = 1; k < 3; ++k) {
      if (cols[k] != "-")
        c.Add("rfc4648-" + std::to_string(row) + "-" + std::to_string(k), B(cols[k]));
    }
    ++row;
  }
  const char* const texts[] = {
      "Zg=",
      "Zh==",
      "Zg==Zg==",
      "Z",
      "-_-_",
      "+/+/",
      "YWJj====",  // base64 edge cases
      "00ff7f80",
      "0G",
      "abc",
      "DEADbeef",  // hex
      "\x01payload",
      "\x02",
      "\x01",                                       // version byte
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // UTF-8, 2 to 4 bytes
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe2\x82",  // overlong, surrogate, too high, cut
      "tab\tnew\nline\r",
      "bell\x07",
      "del\x7f",               // control bytes
      "  Mixed Case Name \t",  // normalised text
  };
  int i = 0;
  for (const char* t : texts) c.Add("text-" + std::to_string(i++), B(t));
  c.Add("hash-field", Seq(0, 32));
  c.Add("empty", {});
}

void Schema() {
  Corpus c("schema");
  auto framed = [](const std::string& name, const Bytes& payload) {
    return Cat({{static_cast<uint8_t>(name.size())}, B(name), payload});
  };
  for (size_t i = 0; i < halcyx_fuzz::kSchemaSampleCount; ++i) {
    const auto& s = halcyx_fuzz::kSchemaSamples[i];
    c.Add(std::string(s.name) + "-full", framed(s.name, B(s.make(3))));
    c.Add(std::string(s.name) + "-flat", framed(s.name, B(s.make(0))));
  }
  // Wire-format inputs of the schema tests.
  const std::pair<const char*, const char*> kat[] = {
      {"halcyxd.v1.Lifespan", "72 04 2a 02 05 06"},
      {"halcyxd.v1.Lifespan", "72 06 28 05 2a 02 06 07"},
      {"halcyxd.v1.Participant", "12 01 62 48 05 0a 01 61"},
      {"halcyxd.v1.Participant", "72 04 1a 02 05 06 12 01 62 48 05 0a 01 61"},
      {"halcyxd.v1.UTCTime", "08ffffffffffffffffff01"},
      {"halcyxd.v1.CloudID", "0800"},
      {"halcyxd.v1.UserID", "0a00"},
      {"halcyxd.v1.KeyserverBindingBundle", "0a 01 ff 12 05 0a 03 aa bb cc 7a 01 7a"},
      {"halcyxd.v1.KeyserverBindingBundle", "0a0141 1203 0a0130"},
      {"client.FeatureFlags", "10 01 0a 05 0a 01 61 10 01"},
      {"halcyxd.v1.PostSigchainIDPAttestationRequest", "1002"},
      {"halcyxd.v1.GetIDPAttestationResponse", "0a02 0a00"},
      {"client.IdentityAnnouncementSigMaterial", "1a 01 78 7a 01 01 22 02 08 02"},
      {"client.NeedBackupKeyNotification", "7a 01 78 08 00"},
      {"halcyxd.v1.SignKeyForMeetingResponse", "5a03 010403"},
      {"client.Lifespan", "0a00 1005"},
      {"halcyxd.v1.ServerKeysResponse", "0a00 7200 7a01 61"},
      {"halcyxd.v1.CloudRegistry", "0a 04 0a 02 08 02 0a 04 0a 02 08 00"},
      {"halcyxd.v1.IdentityVisibility", "08 01 10 01 7a 01 73"},
      {"halcyxd.v1.SigchainToken", "10 07"},
      {"halcyxd.v1.ServerStatsKeyCounts", "08 05 58 01 10 06"},
  };
  int i = 0;
  for (const auto& k : kat)
    c.Add("kat-" + std::to_string(i++) + "-" + k.first, framed(k.first, Hex(k.second)));
  c.Add("by-index", {0x00, 0x05, 0x0a, 0x00});
}

void KeyForms() {
  Corpus c("key_forms");
  std::array<uint8_t, 32> seed{};
  seed.fill(0x01);
  const signing::KeyPair ed = signing::generate_keypair_from_seed(SecretKey(seed));
  seed.fill(0x02);
  const asymmetric::KeyPair x = asymmetric::generate_keypair_from_seed(SecretKey(seed));
  const signing::p256::KeyPair p = signing::p256::generate_keypair();

  // Tagged forms of every kind; the secret ones are all-zero keys with a
  // valid tag, so that no private key lands in the corpus.
  c.Add("tagged-ed25519-public", Cat({{0}, Of(ed.public_key.bytes())}));
  c.Add("tagged-x25519-public", Cat({{0}, Of(x.public_key.bytes())}));
  c.Add("tagged-p256-public", Cat({{0}, Of(p.public_key.bytes())}));
  c.Add("tagged-ed25519-secret-shape", Cat({{0, 1, 2}, Bytes(64, 0)}));
  c.Add("tagged-x25519-secret-shape", Cat({{0, 1, 4}, Bytes(32, 0)}));
  c.Add("tagged-p256-secret-shape", Cat({{0, 1, 6}, Bytes(32, 0)}));
  c.Add("tagged-bad-version", Cat({{0, 2, 1}, Bytes(32, 0)}));
  c.Add("header-ok", Cat({{1, 5, 6}, {1, 5, 9, 9, 9, 9}}));
  c.Add("header-short", Cat({{1, 5, 2}, {1}}));

  c.Add("hex-ed25519", Cat({{2}, B(halcyx::PublicKeyToHex(ed.public_key.bytes()))}));
  std::string upper = halcyx::PublicKeyToHex(x.public_key.bytes());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.Add("hex-x25519-upper", Cat({{2}, B(upper)}));
  c.Add("hex-sign", Cat({{2}, B("+" + halcyx::PublicKeyToHex(ed.public_key.bytes()).substr(1))}));

  Hash32 hash{};
  hash.fill(0x33);
  const std::string context = "fuzz seed context";
  const signing::DetachedSig sig = signing::sign_hash(ed, context, hash);
  c.Add("verifying-good", Cat({{3},
                               Sized(Of(ed.public_key.bytes())),
                               Sized(context),
                               Bytes(hash.begin(), hash.end()),
                               Bytes(sig.begin(), sig.end())}));
  c.Add("verifying-short-signature", Cat({{3},
                                          Sized(Of(ed.public_key.bytes())),
                                          Sized(context),
                                          Bytes(hash.begin(), hash.end()),
                                          Bytes(sig.begin(), sig.begin() + 10)}));

  c.Add("x25519-peer", Cat({{4}, Of(x.public_key.bytes())}));
  c.Add("x25519-peer-low-order", Cat({{4, 1, 3}, Bytes(32, 0)}));

  for (const uint8_t flags : {0, 1}) {
    Hash32 h{};
    h.fill(flags);
    const std::optional<std::string_view> ctx =
        flags != 0 ? std::optional<std::string_view>(context) : std::nullopt;
    const signing::p256::DetachedSig der = signing::p256::sign_hash(p, ctx, h);
    c.Add("p256-good-" + std::to_string(flags),
          Cat({{5}, Of(p.public_key.bytes()), {flags}, Sized(flags != 0 ? context : ""), der}));
  }

  // A whole stored device key, so that the round trip after a successful
  // parse is reached. Its pairs come from the constant seeds above and guard
  // nothing.
  const halcyx::DeviceKey device{halcyx::SigningKeyPair(ed), halcyx::Curve25519KeyPair(x)};
  c.Add("device-key-constant-seeds", Cat({{6}, device.Serialize()}));
  // The record's shape with tagged zeros as private halves: parses up to the
  // pair checks.
  client::DeviceKey record;
  record.set_signing_public_key(
      std::string(ed.public_key.bytes().begin(), ed.public_key.bytes().end()));
  record.set_signing_private_key(std::string("\x01\x02", 2) + std::string(64, '\0'));
  record.set_encryption_public_key(
      std::string(x.public_key.bytes().begin(), x.public_key.bytes().end()));
  record.set_encryption_private_key(std::string("\x01\x04", 2) + std::string(32, '\0'));
  c.Add("device-key-shape", Cat({{6}, B(record.SerializeAsString())}));
  record.clear_encryption_private_key();
  c.Add("device-key-old-format", Cat({{6}, B(record.SerializeAsString())}));

  Bytes message;
  for (const auto& block : ReadVectors(g_source_dir / "client/test/tarnik/data/jwk_vectors.txt")) {
    if (block.at("name") == "message") {
      message = Hex(block.at("message"));
      continue;
    }
    static const std::map<std::string, uint8_t> kRsa = {
        {"pkcs1-sha256", 0}, {"pkcs1-sha384", 1}, {"pkcs1-sha512", 2}, {"pss-sha256", 3},
        {"pss-sha384", 4},   {"pss-sha512", 5},   {"pss0-sha256", 3},  {"pssmax-sha256", 3}};
    static const std::map<std::string, uint8_t> kEc = {
        {"ecdsa-sha256", 0}, {"ecdsa-sha384", 1}, {"ecdsa-sha512", 2}};
    const bool rsa = block.count("n") != 0;
    uint8_t curve = 0;
    if (!rsa) {
      const size_t width = Hex(block.at("x")).size();
      curve = width == 48 ? 1 : width == 66 ? 2 : 0;
    }
    for (const auto& field : block) {
      if (rsa && kRsa.count(field.first) != 0) {
        c.Add("jwk-" + block.at("name") + "-" + field.first,
              Cat({{7, static_cast<uint8_t>(kRsa.at(field.first) << 1)},
                   Sized(Hex(block.at("n"))),
                   Sized(Hex(block.at("e"))),
                   Sized(message),
                   Hex(field.second)}));
      } else if (!rsa && kEc.count(field.first) != 0) {
        c.Add("jwk-" + block.at("name") + "-" + field.first,
              Cat({{7, static_cast<uint8_t>(1 | (curve << 1) | (kEc.at(field.first) << 3))},
                   Sized(Hex(block.at("x"))),
                   Sized(Hex(block.at("y"))),
                   Sized(message),
                   Hex(field.second)}));
      }
    }
  }
}

// A valid backup key's symbols: fixed data symbols behind their two check
// symbols.
std::vector<uint8_t> BackupSymbols() {
  std::vector<uint8_t> data;
  for (int i = 0; i < 29; ++i) data.push_back(static_cast<uint8_t>((i * 7 + 3) % 31));
  int sum = 0;
  int weighted = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    sum = (sum + data[i]) % 31;
    weighted = (weighted + static_cast<int>(i + 2) * data[i]) % 31;
  }
  const int c1 = (31 - weighted) % 31;
  const int c0 = (31 - (sum + c1) % 31) % 31;
  std::vector<uint8_t> out = {static_cast<uint8_t>(c0), static_cast<uint8_t>(c1)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string BackupText(const std::vector<uint8_t>& symbols, bool blanks) {
  static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXY";
  std::string chars = "U";
  for (uint8_t s : symbols) chars.push_back(kAlphabet[s]);
  if (!blanks) return chars;
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(chars[i]);
  }
  return out;
}

void BackupKeys() {
  Corpus c("backup_key");
  const std::vector<uint8_t> symbols = BackupSymbols();
  const std::string text = BackupText(symbols, true);
  c.Add("parse-valid", Cat({{7}, B(text)}));
  std::vector<uint8_t> one_wrong = symbols;
  one_wrong[9] = static_cast<uint8_t>((one_wrong[9] + 5) % 31);
  c.Add("parse-one-wrong", Cat({{7}, B(BackupText(one_wrong, false))}));
  std::string lower = text;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.Add("parse-lower", Cat({{0x0f}, B(lower)}));
  c.Add("parse-bad-length", Cat({{7}, B(text.substr(0, 20))}));
  c.Add("parse-no-prefix", Cat({{6}, B(text.substr(1))}));
  c.Add("decode-lookalikes", Cat({{0}, B("0123 4567 89ab cdef ghjk mnpq rstv wxy iIlLoO")}));
  c.Add("decode-bad-char", Cat({{1}, B("ABCU")}));
  c.Add("decode-high-byte", Cat({{0}, B("AB\xc3\xa9")}));
  c.Add("correct-valid", Cat({{2}, symbols}));
  c.Add("correct-one-wrong", Cat({{2}, one_wrong}));
  c.Add("correct-raw", Cat({{3}, Bytes(31, 0xff)}));
  c.Add("encode", Cat({{4}, symbols, {31}}));
  c.Add("generate-31", {5, 31});
  c.Add("generate-1", {5, 1});
}

void Json() {
  Corpus c("json");
  const char* const docs[] = {
      R"({"issuer":"https://idp.example.test","jwks_uri":"https://idp.example.test/keys",)"
      R"("id_token_signing_alg_values_supported":["RS256","ES256"]})",
      R"({"keys":[{"kty":"RSA","kid":"k1","alg":"RS256","use":"sig","n":"rz2U","e":"AQAB"},)"
      R"({"kty":"EC","kid":"k2","crv":"P-256","x":"xoCLofaIBOrAAFZMCREJX2doTJ6ahL_MPgsJFywZ5j0",)"
      R"("y":"B0Dqaz"}]})",
      R"({"kid":"","n":1,"e":null,"x":true,"y":[],"crv":{},"sub":"a\u00e9\ud83d\ude00\n"})",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"real":1.5e300,"tiny":5e-324})",
      R"({"a":{"b":{"c":{"d":[1,[2,[3,[4]]]]}}}})",
      R"({"kid":"a","kid":"b"})",
      R"({"a":1,})",
      R"({"a":1} trailing)",
      R"(// comment
{"a":1})",
      R"([1,2,3])",
      R"("just a string")",
      R"({"lone":"\ud800"})",
      "{\"nul\":\"a\\u0000b\",\"\\u0000\":1}",
      "",
  };
  int i = 0;
  for (const char* d : docs) c.Add("doc-" + std::to_string(i++), B(d));
  c.Add("deep", B(std::string(300, '[') + std::string(300, ']')));
}

void Urls() {
  Corpus c("url");
  const std::pair<std::string, std::string> cases[] = {
      {"https://keys.example.test:443/keyserver/v1/meeting?x=1&y=%20#frag", "/other/path"},
      {"http://user:pass@[::1]:8080/a/../b", "keys.example.test"},
      {"https://xn--nxasmq6b.example/", "Keys.Example.TEST."},
      {"mailto:someone@example.test", "10.0.0.1"},
      {"https://keys.example.test:99999/", "a..b"},
      {"//no-scheme/path", "-leading-hyphen.example"},
      {"https://%zz/", std::string(64, 'a') + ".example"},
      {"https://keys.example.test/\x01", "under_score.example"},
      {"", ""},
  };
  int i = 0;
  for (const auto& u : cases) {
    c.Add("url-" + std::to_string(i),
          Cat({{static_cast<uint8_t>(i)}, Sized(u.first), B(u.second)}));
    ++i;
  }
  c.Add("url-nul", Cat({{3}, Sized(std::string("https://a\0b/", 12)), B(std::string("x\0y", 3))}));
  c.Add("scheme-host", Cat({{0x40}, Sized("https"), B("keys.example.test")}));
}

void Zlib() {
  Corpus c("zlib_inflate");
  const Bytes text = B("chain link chain link chain link chain link");
  const Bytes deflated = halcyx::zlibDeflate(text);
  c.Add("text", deflated);
  c.Add("repeated", halcyx::zlibDeflate(Bytes(100000, 'a')));
  c.Add("truncated", Bytes(deflated.begin(), deflated.end() - 3));
  c.Add("trailing", Cat({deflated, {0x00, 0x01}}));
  c.Add("empty-stream", halcyx::zlibDeflate({}));
  // One byte over the inflate limit, for the limit's path.
  c.Add("over-limit", halcyx::zlibDeflate(Bytes(halcyx::kMaxInflatedSize + 1, 0)));
  c.Add("gzip-header", Hex("1f8b08000000000000034b4c4a0600c241243503000000"));
  c.Add("garbage", B("not zlib at all"));
  c.Add("empty", {});
}

void CertChains() {
  using halcyx::test::LeafKey;
  using halcyx::test::LeafOptions;
  using halcyx::test::OcspOptions;
  using halcyx::test::OcspStatus;
  using halcyx::test::TestPki;
  Corpus c("cert_chain");
  const TestPki& pki = TestPki::Shared();

  {
    std::ofstream out(g_fuzz_dir / "cert_chain_root.h");
    out << "// The trust anchor of the certificate-chain fuzz target and its seeds: a\n"
           "// test root made by fuzz_make_seeds with the test PKI. Its private key was\n"
           "// never stored. Made again, with new seeds, by running fuzz_make_seeds.\n"
           "#pragma once\n\n"
           "constexpr char kFuzzRootPem[] = R\"("
        << pki.RootPem() << ")\";\n";
    if (!out) throw std::runtime_error("cannot write cert_chain_root.h");
  }

  // flags: 0x01 OCSP present, 0x02/0x04 max age choice, 0x08 host lines,
  // 0x10 root from the input, 0x20/0x40 the other entry points, 0x80 DER.
  auto seed = [&](const std::string& name, uint8_t flags, const std::string& intermediates,
                  const std::string& leaf, const Bytes& ocsp, const std::string& root = "",
                  const std::string& hosts = "") {
    Bytes in = Cat({{flags}, Sized(intermediates), Sized(leaf), Sized(ocsp)});
    if ((flags & 0x10) != 0) in = Cat({in, Sized(root)});
    if ((flags & 0x08) != 0) in = Cat({in, B(hosts)});
    c.Add(name, in);
  };
  const std::string bundle = pki.IntermediatesPem();
  // Leaves as long-lived as the test CAs (a year), so that the seeds keep
  // verifying for as long as the root does; the shared leaf lasts a month.
  LeafOptions year;
  year.not_after = 365L * 86400;
  const halcyx::test::TestCert long_leaf = pki.IssueLeaf(year);
  const std::string leaf = long_leaf.Pem();

  OcspOptions lasting;
  lasting.subject = &long_leaf;
  lasting.issuer = &pki.intermediate2();
  lasting.next_update.reset();  // no next-update: does not expire
  seed("good-no-ocsp", 0x60, bundle, leaf, {});
  seed("good-ocsp", 0x61, bundle, leaf, pki.MakeOcspResponse(lasting));
  seed("good-ocsp-no-age-limit", 0x03, bundle, leaf, pki.MakeOcspResponse(lasting));
  {
    OcspOptions week;
    week.subject = &long_leaf;
    week.issuer = &pki.intermediate2();
    seed("good-ocsp-week", 0x01, bundle, leaf, pki.MakeOcspResponse(week));
  }
  {
    OcspOptions o = lasting;
    o.sha256_cert_id = true;
    seed("ocsp-sha256-id", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.signer = &pki.ocsp_responder();
    seed("ocsp-delegated", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o.include_signer_cert = false;
    seed("ocsp-delegated-no-cert", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.signer = &pki.unrelated_root();
    seed("ocsp-untrusted-signer", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.status = OcspStatus::kRevoked;
    seed("ocsp-revoked", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o.status = OcspStatus::kUnknown;
    seed("ocsp-unknown", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.this_update = 30L * 86400;
    seed("ocsp-not-yet-valid", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.this_update = -20L * 86400;
    seed("ocsp-too-old", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.response_status = 1;
    seed("ocsp-malformed-request", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
    o = lasting;
    o.subject = &pki.intermediate2();
    o.issuer = &pki.intermediate1();
    seed("ocsp-for-another-cert", 0x01, bundle, leaf, pki.MakeOcspResponse(o));
  }
  {
    // The same chains as DER.
    const Bytes der_bundle =
        Cat({Sized(pki.intermediate1().Der()), Sized(pki.intermediate2().Der())});
    const Bytes der_leaf = long_leaf.Der();
    seed("der-good-ocsp", 0xE1, std::string(der_bundle.begin(), der_bundle.end()),
         std::string(der_leaf.begin(), der_leaf.end()), pki.MakeOcspResponse(lasting));
    const Bytes der_root = pki.root().Der();
    seed("der-root-given", 0x90, std::string(der_bundle.begin(), der_bundle.end()),
         std::string(der_leaf.begin(), der_leaf.end()), {},
         std::string(der_root.begin(), der_root.end()));
    seed("der-leaf-only", 0x80, std::string(der_bundle.begin(), der_bundle.begin() + 10),
         std::string(der_leaf.begin(), der_leaf.end()), {});
  }
  seed("ocsp-garbage", 0x01, bundle, leaf, B("not DER"));
  seed("hosts", 0x08, bundle, leaf, {}, "", "other.example.test\n\nkeys.example.test");
  seed("hosts-none-match", 0x08, bundle, leaf, {}, "", "example.test\n*.example.test");
  seed("unrelated-root", 0x10, bundle, leaf, {}, pki.unrelated_root().Pem());
  seed("root-garbage", 0x10, bundle, leaf, {},
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  seed("bundle-reversed", 0x00,
       halcyx::test::PemBundle({&pki.intermediate2(), &pki.intermediate1()}), leaf, {});
  seed("bundle-missing-one", 0x00, halcyx::test::PemBundle({&pki.intermediate2()}), leaf, {});
  std::vector<const halcyx::test::TestCert*> nine(9, &pki.intermediate1());
  seed("bundle-nine", 0x00, halcyx::test::PemBundle(nine), leaf, {});
  seed("bundle-empty", 0x00, "", leaf, {});
  seed("leaf-empty", 0x00, bundle, "", {});
  seed("leaf-not-der", 0x00, bundle,
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {});
  seed("leaf-cut", 0x00, bundle, leaf.substr(0, leaf.size() / 2), {});
  {
    LeafOptions o = year;
    o.dns_names = {"*.example.test"};
    seed("leaf-wildcard", 0x00, bundle, pki.IssueLeaf(o).Pem(), {});
    o = year;
    o.dns_names.clear();
    seed("leaf-no-san", 0x00, bundle, pki.IssueLeaf(o).Pem(), {});
    o = year;
    o.key = LeafKey::kP384;
    seed("leaf-p384", 0x40, bundle, pki.IssueLeaf(o).Pem(), {});
    o.key = LeafKey::kEd25519;
    seed("leaf-ed25519", 0x40, bundle, pki.IssueLeaf(o).Pem(), {});
    o = LeafOptions();
    o.not_before = -2L * 86400;
    o.not_after = -86400;
    seed("leaf-expired", 0x00, bundle, pki.IssueLeaf(o).Pem(), {});
    seed("leaf-month", 0x00, bundle, pki.LeafPem(), {});
  }
}

}  // namespace

void WebAnswers() {
  Corpus c("web_answer");
  using halcyx_fuzz::kDNSRequestID;
  using halcyx_fuzz::kHTTPRequestID0;
  using halcyx_fuzz::kHTTPRequestID1;
  std::vector<std::pair<std::string, halcyx_web_service::Response>> answers;
  {
    halcyx_web_service::Response r;
    auto* h = r.mutable_http_response();
    h->set_req_id(kHTTPRequestID0);
    h->set_status(200);
    (*h->mutable_headers())["Content-Type"] = "application/x-protobuf";
    (*h->mutable_headers())["content-type"] = "text/plain";
    (*h->mutable_headers())["X-Trace"] = "t";
    h->set_body(std::string("\x0a\x00\xff", 3));
    h->set_extra_value(7);
    answers.emplace_back("http-ok", r);
  }
  {
    halcyx_web_service::Response r;
    auto* h = r.mutable_http_response();
    h->set_req_id(kHTTPRequestID1);
    h->set_status(404);
    answers.emplace_back("http-404", r);
    h->set_error("connection refused");
    h->set_status(200);
    answers.emplace_back("http-error-with-200", r);
  }
  {
    halcyx_web_service::Response r;
    auto* d = r.mutable_dns_txt_lookup_response();
    d->set_req_id(kDNSRequestID);
    d->add_records("v=hx1 a");
    d->add_records("");
    answers.emplace_back("dns-records", r);
    d->clear_records();
    answers.emplace_back("dns-none", r);
    d->set_error("NXDOMAIN");
    answers.emplace_back("dns-error", r);
    r.mutable_http_response()->set_req_id(kDNSRequestID);
    answers.emplace_back("both-for-the-look-up", r);
  }
  {
    halcyx_web_service::Response r;
    r.mutable_http_response()->set_req_id(kHTTPRequestID0);
    r.mutable_http_response()->set_status(201);
    r.mutable_dns_txt_lookup_response()->set_req_id(kDNSRequestID);
    answers.emplace_back("both-for-http", r);
  }
  {
    halcyx_web_service::Response r;
    r.mutable_http_response()->set_req_id("hx|unknown");
    answers.emplace_back("unknown-id", r);
    halcyx_web_service::Response other_kind;
    other_kind.mutable_dns_txt_lookup_response()->set_req_id(kHTTPRequestID0);
    answers.emplace_back("http-id-as-look-up", other_kind);
    answers.emplace_back("neither", halcyx_web_service::Response());
  }
  for (const auto& a : answers) {
    const std::string bytes = a.second.SerializeAsString();
    c.Add("text-" + a.first,
          Cat({{halcyx_fuzz::kModeText}, B(halcyx::base64::encode_standard(bytes))}));
    c.Add("message-" + a.first, Cat({{halcyx_fuzz::kModeMessage}, B(bytes)}));
  }
  // The worked answer of the schema, with field 1 (not declared) in front.
  c.Add("message-worked-example",
        Cat({{halcyx_fuzz::kModeMessage}, Hex("12 0c 0a03616263 18c801 2a026f6b")}));
  c.Add(
      "message-undeclared-field-1",
      Cat({{halcyx_fuzz::kModeMessage}, Hex("0a0178"), B(answers[0].second.SerializeAsString())}));
  c.Add("message-cut-short", Cat({{halcyx_fuzz::kModeMessage}, Hex("12 09 0a")}));
  c.Add("text-not-base64", Cat({{halcyx_fuzz::kModeText}, B("not base64!")}));
  const std::string ok = halcyx::base64::encode_standard(answers[0].second.SerializeAsString());
  c.Add("text-unpadded", Cat({{halcyx_fuzz::kModeText}, B(ok.substr(0, ok.find('=')))}));
  c.Add("text-empty", {halcyx_fuzz::kModeText});
}

void IdpDelegations() {
  Corpus c("idp_delegation");
  const std::string cloud = "net.vexo.id.commercial";
  const std::string cases[] = {
      "v=vexoadn " + cloud + "=idp.example.test",
      "v=vexoadn \t " + cloud + " = IdP.Example.TEST \n",
      "v=vexoadn ",
      "v=vexoadn" + cloud + "=idp.example.test",
      "V=VEXOADN " + cloud + "=idp.example.test",
      "v=vexoadn " + cloud,
      "v=vexoadn " + cloud + "=a=b",
      "v=vexoadn =idp.example.test",
      "v=vexoadn " + cloud + "=test",
      "v=vexoadn net.vexo.id.government=idp.example.test",
      "v=vexoadn " + cloud + "=" + std::string(60, 'a') + "." + std::string(62, 'b') + ".test",
      "v=vexoadn " + cloud + "=" + std::string(64, 'c') + ".example.test",
      "v=vexoadn " + cloud + "=10.0.0.1",
      "google-site-verification=abc",
  };
  int i = 0;
  for (const std::string& record : cases) {
    c.Add("record-" + std::to_string(i++), Cat({{0}, Sized(""), B(record)}));
  }
  c.Add("fields", Cat({{1}, Sized(""), B(cloud + "=idp.example.test")}));
  c.Add("other-cloud", Cat({{3}, Sized("ORG.Example.Cloud.Test"),
                            B("org.example.cloud.test=idp.example.test")}));
}

// The keys of the token target: made here, their public halves written to
// jose_keys.h, the private halves dropped once the seeds are signed. The
// target's clock stands still at kJoseNow, so the seeds never expire.
constexpr long long kJoseNow = 1'700'000'000;

struct JoseKeys {
  halcyx::test::JoseSigningKey rsa = halcyx::test::JoseSigningKey::Rsa();
  halcyx::test::JoseSigningKey p256 = halcyx::test::JoseSigningKey::Ec("P-256");
  halcyx::test::JoseSigningKey p384 = halcyx::test::JoseSigningKey::Ec("P-384");
  halcyx::test::JoseSigningKey p521 = halcyx::test::JoseSigningKey::Ec("P-521");

  std::string Set() const {
    return halcyx::test::KeySetJson(
        {rsa.PublicJwk({"rsa", "", "sig"}), p256.PublicJwk({"p256", "ES256", ""}),
         p384.PublicJwk({"p384", "", ""}), p521.PublicJwk({"p521", "ES512", "sig"})});
  }
  const halcyx::test::JoseSigningKey& For(const std::string& alg) const {
    return alg == "ES256" ? p256 : alg == "ES384" ? p384 : alg == "ES512" ? p521 : rsa;
  }
  static std::string Kid(const std::string& alg) {
    return alg == "ES256" ? "p256" : alg == "ES384" ? "p384" : alg == "ES512" ? "p521" : "rsa";
  }
};

void Jose() {
  namespace jt = halcyx::test;
  const JoseKeys keys;
  {
    std::ofstream out(g_fuzz_dir / "jose_keys.h");
    out << "// The public key set of the token fuzz target and its seeds, made by\n"
           "// fuzz_make_seeds; the private keys were never stored. Made again, with new\n"
           "// seeds, by running fuzz_make_seeds.\n"
           "#pragma once\n\n"
           "constexpr long long kFuzzJoseNow = "
        << kJoseNow << ";\n"
        << "constexpr char kFuzzJoseKeySet[] = R\"(" << keys.Set() << ")\";\n";
    if (!out) throw std::runtime_error("cannot write jose_keys.h");
  }

  const std::string claims = jt::ClaimsJson("https://idp.example.test", kJoseNow, kJoseNow + 3600,
                                            R"(,"email":"a@example.test","snapshot":"0a22")");
  {
    Corpus c("jwt");
    // Mode 0: whole tokens, signed.
    for (const char* alg :
         {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512"}) {
      c.Add(std::string("token-") + alg,
            Cat({{0}, B(jt::SignToken(keys.For(alg), alg, JoseKeys::Kid(alg), claims))}));
    }
    const std::string rs = jt::SignToken(keys.rsa, "RS256", "rsa", claims);
    c.Add("token-no-kid", Cat({{0}, B(jt::SignToken(keys.p384, "ES384", "", claims))}));
    c.Add("token-crit", Cat({{0}, B(jt::SignCompact(keys.rsa, "RS256",
                                                   R"({"alg":"RS256","kid":"rsa","crit":["kid"]})",
                                                   claims))}));
    c.Add("token-expired",
          Cat({{0}, B(jt::SignToken(keys.p256, "ES256", "p256",
                                    jt::ClaimsJson("i", kJoseNow - 3 * 86400, kJoseNow - 2 * 86400)))}));
    c.Add("token-future",
          Cat({{0}, B(jt::SignToken(keys.p256, "ES256", "p256",
                                    jt::ClaimsJson("i", kJoseNow + 2 * 86400, kJoseNow + 3 * 86400)))}));
    c.Add("token-no-iss", Cat({{0}, B(jt::SignToken(keys.rsa, "PS256", "rsa",
                                                   R"({"iat":1700000000,"exp":1700003600})"))}));
    c.Add("token-iat-real", Cat({{0}, B(jt::SignToken(keys.rsa, "RS256", "rsa",
                                                     R"({"iss":1,"iat":1.7e9,"exp":1.7000036e9})"))}));
    c.Add("token-wrong-curve", Cat({{0}, B(jt::SignToken(keys.p384, "ES384", "p256", claims))}));
    c.Add("token-cut", Cat({{0}, B(rs.substr(0, rs.size() - 3))}));
    c.Add("token-two-parts", Cat({{0}, B(rs.substr(0, rs.rfind('.')))}));
    c.Add("token-empty-signature", Cat({{0}, B(rs.substr(0, rs.rfind('.') + 1))}));
    // Mode 1 and 3: the parts as JSON, encoded by the target (3 pads them).
    auto parts = [&](const std::string& name, uint8_t mode, const std::string& header,
                     const std::string& payload, const std::string& sig) {
      c.Add(name, Cat({{mode}, Sized(header), Sized(payload), B(sig)}));
    };
    const std::string input = jt::Base64Url(jt::TokenHeader("ES256", "p256")) + "." +
                              jt::Base64Url(claims);
    parts("parts-es256", 1, jt::TokenHeader("ES256", "p256"), claims,
          keys.p256.Sign("ES256", input));
    parts("parts-alg-none", 1, R"({"alg":"none"})", claims, "");
    parts("parts-crit-empty", 1, R"({"alg":"RS256","crit":[]})", claims, "sig");
    parts("parts-crit-duplicate", 3, R"({"alg":"RS256","kid":"k","crit":["kid","alg","kid"]})",
          claims, "sig");
    parts("parts-crit-unsupported", 1, R"({"alg":"PS512","crit":["exp",1,null,true]})", claims, "");
    parts("parts-crit-nested", 1, R"({"alg":"ES512","crit":[["alg"],{}]})", claims, "");
    parts("parts-crit-text", 1, R"({"alg":"RS384","crit":"alg"})", claims, "");
    parts("parts-typ-kid-types", 3, R"({"alg":"RS256","typ":1,"kid":null})", claims, "");
    parts("parts-payload-array", 1, R"({"alg":"RS256"})", "[1,2]", "");
    parts("parts-payload-deep", 1, R"({"alg":"RS256"})",
          "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}", "");
    parts("parts-not-utf8", 1, "{\"alg\":\"RS256\",\"x\":\"\xc0\x80\"}", claims, "");
    parts("parts-controls", 1, "{\"alg\":\"RS256\",\"x\":\"\x7f\xc2\x85\\u0000\"}", claims, "");
  }
  {
    Corpus c("jwk_set");
    c.Add("set", B(keys.Set()));
    c.Add("set-with-other-types",
          B(jt::KeySetJson({R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
                            keys.rsa.PublicJwk({"a", "RS256", "enc"}), R"({"kty":"oct","k":"AyM1"})"})));
    c.Add("set-empty", B(R"({"keys":[]})"));
    c.Add("set-not-array", B(R"({"keys":{"kty":"RSA"}})"));
    c.Add("set-no-kid", B(jt::KeySetJson({keys.rsa.PublicJwk(), keys.p256.PublicJwk()})));
    c.Add("key-n-empty", B(R"({"keys":[{"kty":"RSA","n":"","e":"AQAB"}]})"));
    c.Add("key-e-even", B(jt::KeySetJson({keys.rsa.PublicJwk({"", "PS384", ""})}).replace(
                              jt::KeySetJson({keys.rsa.PublicJwk({"", "PS384", ""})}).find("AQAB"),
                              4, "AQAA")));
    c.Add("key-ec-alg-curve", B(jt::KeySetJson({keys.p384.PublicJwk({"", "ES256", ""})})));
    c.Add("key-ec-rsa-alg", B(jt::KeySetJson({keys.p521.PublicJwk({"", "RS512", ""})})));
    c.Add("key-ec-crv", B(R"({"keys":[{"kty":"EC","crv":"P-192","x":"AAAA","y":"AAAA"}]})"));
    c.Add("key-types", B(R"({"keys":[{"kty":"RSA","kid":1,"use":"x","alg":"none","n":[],"e":{}}]})"));
    c.Add("key-not-object", B(R"({"keys":[1,"a",null]})"));
    c.Add("set-deep", B("{\"keys\":[],\"a\":" + std::string(70, '{') + "}"));
    c.Add("set-not-utf8", B("{\"keys\":[],\"a\":\"\xed\xa0\x80\"}"));
  }
// The deep targets build their states themselves (fixtures/); their seeds
// are step sequences of their input layouts, each naming what it drives.
Bytes U16(uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xff)}; }

void LplFollower() {
  Corpus c("lpl_follower");
  // Steps: 0 link, 1 value, 2 signed heartbeat, 3 raw heartbeat.
  const Bytes next_hb = Cat({{2, 0}, U16(1), {0}, U16(0)});  // the newest link, t + 1
  const Bytes add_member_7 = Cat({{0, 0x09}, Sized(Bytes()), {1, 7}, {0, 0}});
  c.Add("heartbeat-same-tail", Cat({{2, 1}, U16(1), {0}, U16(10)}));
  c.Add("heartbeat-t-unchanged", Cat({{2, 1}, U16(0), {0}, U16(0)}));
  c.Add("heartbeat-no-tail", Cat({{2, 2}, U16(3), {0}, U16(0)}));
  c.Add("heartbeat-bad-tail-text", Cat({{2, 3}, Sized(B("not a hash")), U16(1), {0}, U16(0)}));
  c.Add("heartbeat-mk-seqno-jump", Cat({{2, 1}, U16(1), {200}, U16(0)}));
  c.Add("heartbeat-monotonic-far", Cat({{2, 1}, U16(1), {0}, U16(0x7fff)}));
  c.Add("link-add-member-then-heartbeat", Cat({add_member_7, next_hb}));
  c.Add("link-no-annex-then-heartbeat", Cat({{0, 0x01}, Sized(Bytes()), {1, 7}, next_hb}));
  c.Add("link-depart-member-then-heartbeat",
        Cat({{0, 0x0a}, Sized(Bytes()), {3}, {1, 0}, next_hb}));
  c.Add("link-remove-leader-then-heartbeat",
        Cat({{0, 0x0c}, Sized(Bytes()), {0}, {0, 0}, next_hb}));
  c.Add("link-locked-then-heartbeat", Cat({{0, 0x18}, Sized(Bytes()), {0, 0}, next_hb}));
  c.Add("link-new-chain-then-heartbeat",
        Cat({{0, 0x29}, Sized(Bytes()), {2, 0, 7}, {0, 0}, next_hb}));
  c.Add("two-links-then-heartbeat", Cat({add_member_7, {0, 0x08}, Sized(Bytes()), {0, 0}, next_hb}));
  c.Add("link-overwritten-then-heartbeat",
        Cat({add_member_7, {1, 0}, Sized(B("junk")), next_hb}));
  c.Add("link-not-deflated-then-heartbeat",
        Cat({add_member_7, {1, 0}, Sized(Bytes{0x78, 0x9c, 0x00}), next_hb}));
  c.Add("base-link-overwritten", Cat({{1, 1}, Sized(B("x")), {2, 1}, U16(1), {0}, U16(0)}));
  c.Add("pack-overwritten-then-link",
        Cat({{1, 2 | (7 << 2)}, Sized(B("junk")), add_member_7, next_hb}));
  c.Add("raw-unsigned", Cat({{3, 0}, Sized(Bytes())}));
  c.Add("raw-signed-empty", Cat({{3, 1}, Sized(Bytes())}));
  c.Add("raw-signed-t", Cat({{3, 1}, Sized(Hex("12 02 18 05"))}));
  c.Add("heartbeat-twice", Cat({add_member_7, next_hb, {2, 0}, U16(2), {0}, U16(5)}));
}

void KeyPacks() {
  Corpus c("key_packs");
  // Steps: 0 data, 1 value, 2 mapping, 3 hash.
  c.Add("data-full", Cat({{0, 1, 0}, Sized(Bytes())}));
  c.Add("data-no-binding", Cat({{0, 0, 3}, Sized(Bytes())}));
  c.Add("data-flipped", Cat({{0, 1, 2}, Sized(Cat({Bytes(20, 0), {0x01}}))}));
  c.Add("data-appended", Cat({{0, 1, 2}, Sized(Cat({Bytes(4000, 0), {0x7a, 0x01, 0x00}}))}));
  c.Add("mapping-own", Cat({{2, 1, 1}, Sized(Bytes())}));
  c.Add("mapping-another", Cat({{2, 1, 2}, Sized(Bytes())}));
  c.Add("mapping-stranger", Cat({{2, 8, 4}, Sized(Bytes())}));
  c.Add("mapping-short-hash", Cat({{2, 3, 3}, Sized(Hex("0a 10"))}));
  c.Add("mapping-after-overwrite", Cat({{1, 5}, Sized(Bytes(30, 0x11)), {2, 5, 5}, Sized(Bytes())}));
  c.Add("mapping-twice", Cat({{2, 6, 6}, Sized(Bytes()), {2, 6, 0}, Sized(Bytes())}));
  c.Add("hash-full-then-mapping", Cat({{3, 4, 1}, {2, 4, 4}, Sized(Bytes())}));
  c.Add("hash-after-overwrite", Cat({{1, 4}, Sized(Bytes{0x01}), {3, 4, 1}}));
  c.Add("data-then-hash-no-binding", Cat({{0, 0, 7}, Sized(Bytes()), {3, 7, 1}}));
}

void SeedBoxes() {
  Corpus c("seed_box");
  c.Add("alice-box", {1});
  c.Add("alice-box-flipped-front", {1, 0x01});
  c.Add("alice-box-flipped-deep", Cat({{1}, Bytes(40, 0), {0x80}}));
  c.Add("alice-box-cut", Cat({{2}, U16(20)}));
  c.Add("alice-box-extended", Cat({{2}, U16(0xffff), B("tail")}));
  c.Add("empty", {0});
  c.Add("junk", Cat({{0}, B("not a seed box")}));
  c.Add("protobuf-shaped", Cat({{0}, Hex("0a 20"), Bytes(32, 0x42), Hex("12 04 01020304")}));
}

void MeetingMedia() {
  Corpus c("meeting_media");
  // mode, key domain, length field choice (0: 1 byte, 1: 2, 2: 4, 3: none)
  c.Add("seal-open-4", Cat({{1, 0, 2, 0}, B("a frame of media")}));
  c.Add("seal-open-1", Cat({{1, 1, 0, 5}, Bytes(200, 0x33)}));
  c.Add("seal-open-2", Cat({{1, 2, 1, 9}, Bytes(1000, 0x44)}));
  c.Add("seal-open-no-form", Cat({{1, 0, 3, 0}, B("x")}));
  c.Add("seal-open-empty", {1, 0, 2, 0});
  c.Add("open-junk", Cat({{0, 0, 2}, Bytes(40, 0x01)}));
  c.Add("open-generation-1", Cat({{0, 0, 2}, Hex("00000001"), Bytes(40, 0x02)}));
  c.Add("open-short", {0, 0, 0, 0x01});
}

void EngineRouting() {
  Corpus c("engine_routing");
  namespace r = halcyx_fuzz::engine_routing;
  auto post = [](uint8_t category, uint8_t author, const Bytes& payload) {
    return Cat({{r::kPost, category, author}, Sized(payload)});
  };
  auto value = [](uint8_t key, const Bytes& v) { return Cat({{r::kValue, key}, Sized(v)}); };
  for (uint8_t i = 0; i < r::kCategoryCount; ++i) {
    const std::string name = r::kCategories[i];
    c.Add("post-" + name + "-junk-from-alice", post(i, 0, {0x01, 0x0a, 0x00}));
    c.Add("post-" + name + "-empty-from-carol", post(i, 2, {}));
  }
  c.Add("post-pkp-mapping-from-carol", post(4, 2, Cat({{0x01}, Hex("0a 20"), Bytes(32, 0)})));
  c.Add("post-pkp-mapping-from-alice", post(4, 0, Cat({{0x01}, Hex("0a 20"), Bytes(32, 0)})));
  c.Add("post-unknown-category", Cat({{r::kPost, 0xff}, Sized(B("zz")), {1}, Sized(Bytes{0x01})}));
  for (uint8_t i = 0; i < r::kKeyCount; ++i) {
    const std::string name = r::kKeys[i] == std::string("lpl_") ? "lpl" : r::kKeys[i];
    if (name == "lpl") {
      c.Add("value-lpl-junk", Cat({{r::kValue, i}, Bytes(32, 0xab), Sized(Bytes{0x01, 0x78})}));
      c.Add("delete-lpl", Cat({{r::kDelete, i}, Bytes(32, 0xab)}));
      continue;
    }
    c.Add("value-" + name + "-junk", value(i, {0x01, 0xff, 0xff, 0xff, 0xff}));
    c.Add("value-" + name + "-unversioned", value(i, {0x00}));
    c.Add("value-" + name + "-empty", value(i, {}));
    c.Add("delete-" + name, {r::kDelete, i});
  }
  c.Add("value-mkg-ratchet-high", value(1, {0x01, 0xff, 0xff, 0xff, 0x00}));
  c.Add("value-ff-flags", value(2, {0x01, 0x08, 0x01}));
  c.Add("value-unknown-key", Cat({{r::kValue, 0xff}, Sized(B("zz")), Sized(Bytes{0x01, 0x02})}));
  c.Add("burst-hb", Cat({value(0, {0x01, 0x0a}), value(0, {0x01, 0x12}), value(0, {0x01}),
                        value(0, {0x01, 0x0a, 0x00}), value(0, {0x01, 0x1a})}));
  c.Add("post-and-value", Cat({post(0, 0, {0x01, 0x02}), value(1, {0x01, 0, 0, 1, 0})}));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <fuzz directory>\n");
    return 2;
  }
  g_fuzz_dir = fs::absolute(argv[1]);
  g_source_dir = g_fuzz_dir.parent_path();
  try {
    MediaPackages();
    Encodings();
    Schema();
    KeyForms();
    BackupKeys();
    Json();
    Urls();
    Zlib();
    CertChains();
    WebAnswers();
    IdpDelegations();
    Jose();
    LplFollower();
    KeyPacks();
    SeedBoxes();
    MeetingMedia();
    EngineRouting();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
