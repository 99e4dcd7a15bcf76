/*
 * Makes RSA and EC keys in libcrypto and turns them into published key objects and compact tokens.
 * InfoOf splits an algorithm name into a hash and a signature family; Sign uses both and gives raw
 * bytes, which SignCompact encodes and joins to the text that was signed. An empty curve marks an
 * RSA key, and that decides which key members are written and which signature form is returned.
 * Unknown names throw std::invalid_argument, while failed libcrypto steps go through Check.
 */
#include "support/tarnik/jose_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <stdexcept>

namespace halcyx {
namespace test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("jose signer: ") + what);
}

// Ties the raw key to its deleter, so it is freed when the last copy of the signing key goes.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key, const char* what) {
  Check(key != nullptr, what);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

struct AlgInfo {
  const EVP_MD* md;
  bool pss;
  bool ec;
};

// The length test comes first so that both substr calls split a name of two letters and three
// digits. For example, "PS384" gives SHA-384 with pss set and ec clear.
AlgInfo InfoOf(const std::string& alg) {
  if (alg.size() != 5) throw std::invalid_argument("jose signer: unknown algorithm");
  const std::string bits = alg.substr(2);
  const EVP_MD* md = bits == "256"   ? EVP_sha256()
                     : bits == "384" ? EVP_sha384()
                     : bits == "512" ? EVP_sha512()
                                     : nullptr;
  const std::string family = alg.substr(0, 2);
  if (md == nullptr || (family != "RS" && family != "PS" && family != "ES")) {
    throw std::invalid_argument("jose signer: unknown algorithm");
  }
  return AlgInfo{md, family == "PS", family == "ES"};
}

// Gives the byte length of one coordinate. P-521 needs 66 bytes, since 521 bits fill 65 bytes and
// one bit more.
size_t FieldBytes(const std::string& curve) {
  if (curve == "P-256") return 32;
  if (curve == "P-384") return 48;
  if (curve == "P-521") return 66;
  throw std::invalid_argument("jose signer: unknown curve");
}

// Returns a literal that can go straight into the variadic keygen call, and rejects other names
// before libcrypto sees them.
const char* GroupName(const std::string& curve) {
  if (curve == "P-256") return "P-256";
  if (curve == "P-384") return "P-384";
  if (curve == "P-521") return "P-521";
  throw std::invalid_argument("jose signer: unknown curve");
}

// Number returns the big-endian bytes of a key parameter, at least `width`
// bytes long (zero-padded in front).
std::string Number(EVP_PKEY* key, const char* param, size_t width) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, param, &bn) == 1, "key parameter");
  // EVP_PKEY_get_bn_param allocated the number, so the owner frees it on each way out, a failed
  // Check included.
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> owner(bn, BN_free);
  size_t size = static_cast<size_t>(BN_num_bytes(bn));
  // Width 0 keeps the shortest form: exponent 65537 becomes the bytes 01 00 01, which is AQAB in
  // base64url. With width 32, a coordinate of 31 significant bytes gains one leading zero.
  if (size < width) size = width;
  std::string out(size, '\0');
  Check(BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(size)) ==
            static_cast<int>(size),
        "number");
  return out;
}

// Name and value go in without JSON escaping, so neither may hold a quote, a backslash or a
// control character.
std::string Member(const std::string& name, const std::string& value) {
  return "\"" + name + "\":\"" + value + "\"";
}

}  // namespace

JoseSigningKey JoseSigningKey::Rsa(int bits) {
  // The variadic keygen call reads the key length as a size_t, so the cast is required; an int
  // could be read at the wrong width.
  return JoseSigningKey(
      Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "RSA keygen"),
      "");
}

JoseSigningKey JoseSigningKey::Ec(const std::string& curve) {
  return JoseSigningKey(Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", GroupName(curve)), "EC keygen"),
                        curve);
}

JoseSigningKey JoseSigningKey::ForAlg(const std::string& alg) {
  const AlgInfo info = InfoOf(alg);
  if (!info.ec) return Rsa();
  const std::string bits = alg.substr(2);
  // ES512 pairs with P-521: the 512 names the hash, not the curve.
  return Ec(bits == "256" ? "P-256" : bits == "384" ? "P-384" : "P-521");
}

std::string JoseSigningKey::PublicJwk(const JwkMembers& members) const {
  std::string out = "{" + Member("kty", is_rsa() ? "RSA" : "EC");
  if (!members.kid.empty()) out += "," + Member("kid", members.kid);
  if (!members.alg.empty()) out += "," + Member("alg", members.alg);
  if (!members.use.empty()) out += "," + Member("use", members.use);
  if (is_rsa()) {
    out += "," + Member("n", Base64Url(Number(key_.get(), OSSL_PKEY_PARAM_RSA_N, 0)));
    out += "," + Member("e", Base64Url(Number(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0)));
  } else {
    const size_t width = FieldBytes(curve_);
    out += "," + Member("crv", curve_);
    out += "," + Member("x", Base64Url(Number(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, width)));
    out += "," + Member("y", Base64Url(Number(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, width)));
  }
  return out + "}";
}

std::string JoseSigningKey::Sign(const std::string& alg, const std::string& input) const {
  // The hash and the PSS choice follow alg, but the primitive follows the key. ES256 with an RSA
  // key yields a PKCS#1 v1.5 signature, and a PS name with an EC key fails at the padding call.
  const AlgInfo info = InfoOf(alg);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  Check(ctx != nullptr, "digest context");
  // This pointer is owned by the digest context and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit(ctx.get(), &pctx, info.md, nullptr, key_.get()) == 1, "sign init");
  if (info.pss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info.md) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
          "PSS parameters");
  }
  size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first call only reports an upper bound. A DER-encoded ECDSA signature can come out
  // shorter, hence the resize after the second call.
  Check(EVP_DigestSign(ctx.get(), nullptr, &size, data, input.size()) == 1, "signature size");
  std::string sig(size, '\0');
  Check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &size, data,
                       input.size()) == 1,
        "sign");
  sig.resize(size);
  if (is_rsa()) return sig;

  // ECDSA comes out of libcrypto DER-encoded; a JWS carries r || s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())), ECDSA_SIG_free);
  Check(parsed != nullptr, "DER signature");
  // The width comes from the key's curve rather than from alg: a P-256 key gives 64 bytes, with s
  // starting at offset 32.
  const size_t width = FieldBytes(curve_);
  std::string out(2 * width, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  Check(BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), o, static_cast<int>(width)) ==
                static_cast<int>(width) &&
            BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), o + width, static_cast<int>(width)) ==
                static_cast<int>(width),
        "r and s");
  return out;
}

std::string Base64Url(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts to uint8_t, bytes from 0x80 up would sign-extend into the higher bits
    // where char is signed.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left == 1) {
    // The missing low bits are zero. A single byte 0xFF gives v = 0xFF0000, hence indexes 63 and
    // 48, written "_w".
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string TokenHeader(const std::string& alg, const std::string& kid, const std::string& typ) {
  std::string out = "{" + Member("alg", alg);
  if (!typ.empty()) out += "," + Member("typ", typ);
  if (!kid.empty()) out += "," + Member("kid", kid);
  return out + "}";
}

std::string SignCompact(const JoseSigningKey& key, const std::string& alg,
                        const std::string& header_json, const std::string& payload_json) {
  // The signature covers the encoded text, not the JSON, so the same string is signed and sent.
  // Nothing compares alg with the "alg" in header_json, so the two may differ.
  const std::string input = Base64Url(header_json) + "." + Base64Url(payload_json);
  return input + "." + Base64Url(key.Sign(alg, input));
}

std::string SignToken(const JoseSigningKey& key, const std::string& alg, const std::string& kid,
                      const std::string& payload_json) {
  return SignCompact(key, alg, TokenHeader(alg, kid), payload_json);
}

std::string KeySetJson(const std::vector<std::string>& jwks) {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < jwks.size(); ++i) {
    if (i != 0) out += ",";
    out += jwks[i];
  }
  return out + "]}";
}

std::string ClaimsJson(const std::string& iss, long long iat, long long exp,
                       const std::string& extra) {
  // The times are written unquoted, as JSON numbers, and extra goes in verbatim before the closing
  // brace.
  return "{" + Member("iss", iss) + ",\"iat\":" + std::to_string(iat) +
         ",\"exp\":" + std::to_string(exp) + extra + "}";
}

}  // namespace test
}  // namespace halcyx
