// Backup keys: a secret a user can write down and type back, and the key
// pairs derived from it.
//
// A backup key is 31 symbols of the 31-character alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXY", shown as "U" followed by the symbols in
// groups of four ("UABC DEFG ..."; 39 characters). Symbols 0 and 1 are check
// symbols: with all arithmetic modulo 31, a valid vector r has
//   sum(r[i]) == 0  and  sum(i * r[i]) == 0,
// which locates and undoes any one wrong symbol. Two wrong symbols are either
// refused or, when they look like one, "corrected" into another valid key:
// the code cannot tell those apart.
//
// From the symbols, the user identifier and the cloud identifier, Argon2id
// and HKDF derive one Ed25519 signing pair and one X25519 encryption pair, so
// the same typed key gives the same pairs on every device of the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "keys/key_pair.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

// kBackupKeyPrefix is the letter in front of a backup key's symbols.
inline constexpr char kBackupKeyPrefix[] = "U";

// The codec errors below are ClientException code 1, reason 58, whose message
// starts with the operation's name and ": ".

// GenerateRandomB31WithECC returns `n` secure random symbols (0..30, each
// uniform) with valid check symbols in front: two check symbols and n - 2
// data symbols. Throws "Invalid size for single ecc" for n outside 2..31 and
// CryptoException 22 when the random source fails.
std::vector<uint8_t> GenerateRandomB31WithECC(size_t n);

// CorrectB31WithECC leaves a valid vector unchanged and corrects one wrong
// symbol in place. Throws "Bad ecc length" for a length outside 2..31 and
// "Not error-correctable" when the checks show more than one wrong symbol;
// `symbols` is then unchanged.
void CorrectB31WithECC(std::vector<uint8_t>& symbols);

// EncodeB31String returns the alphabet character of each symbol, without
// prefix or blanks. Throws "Could not encode base31 value: N" for a symbol
// above 30.
std::string EncodeB31String(const std::vector<uint8_t>& symbols);

// DecodeB31String returns the symbols of `text`. Blanks are skipped, lower
// case reads as upper case, and the look-alikes I, i, L, l read as 1 and O, o
// as 0. Throws "Could not decode base31 char: N" (N the character code) for
// any other character outside the alphabet, U included, and std::range_error
// for a byte of 128 or more.
std::vector<uint8_t> DecodeB31String(const std::string& text);

// BackupKeyData is one backup key: its text form, the two derived pairs and
// the text's first group (the letter and three symbols). The text is the
// secret itself: both texts live in wiping buffers and are never printed, and
// the key moves but is not copied.
class BackupKeyData {
 public:
  BackupKeyData(BackupKeyData&&) = default;
  BackupKeyData& operator=(BackupKeyData&&) = default;

  // KeyGen makes a new backup key for `uid` on the cloud `cloud_id`. Fails as
  // GenerateRandomB31WithECC and derive do.
  static BackupKeyData KeyGen(const UserID& uid, uint32_t cloud_id);

  // Parse reads a backup key as the user typed it: "U" or "u", then 31
  // symbols in any case, with or without blanks, one of them possibly wrong.
  // The result's text is rebuilt from the corrected symbols in the standard
  // form. Throws ClientException code 20002, reason 0: "Parse: Empty backup
  // key", "Parse: Backup keys must start with U", "Parse: Parse: Backup key
  // has bad length" for other than 31 symbols, and "Parse: " + the message of
  // a decoding or correction error. A byte of 128 or more passes as
  // DecodeB31String's std::range_error; crypto failures pass as
  // CryptoException.
  static BackupKeyData Parse(const std::string& text, const UserID& uid, uint32_t cloud_id);

  // derive builds the text of exactly 31 symbols and derives the pairs. Other
  // lengths throw ClientException code 1, reason 58 "derive: Bad backup key
  // length". Throws EncodeB31String's error for a symbol above 30, and
  // CryptoException 55 when Argon2id fails (for example out of memory), 56,
  // 1 or 10 when HKDF or key generation fails.
  static BackupKeyData derive(const std::vector<uint8_t>& symbols, const UserID& uid,
                              uint32_t cloud_id);

  // Text is the 39 characters of the text form.
  const tarnik::SecretBuffer& Text() const { return text_; }
  const SigningKeyPair& SigningPair() const { return signing_; }
  const Curve25519KeyPair& EncryptionPair() const { return encryption_; }
  // FirstGroup is the first four characters of the text.
  const tarnik::SecretBuffer& FirstGroup() const { return first_group_; }

  // Prints "BackupKeyData(redacted)".
  friend std::ostream& operator<<(std::ostream& os, const BackupKeyData& key);

 private:
  BackupKeyData(tarnik::SecretBuffer text, SigningKeyPair signing, Curve25519KeyPair encryption);

  tarnik::SecretBuffer text_;
  SigningKeyPair signing_;
  Curve25519KeyPair encryption_;
  tarnik::SecretBuffer first_group_;
};

}  // namespace halcyx
