/*
 * Reads and writes PEM text, the base64 blocks between BEGIN and END lines. Reading takes two
 * steps: sections splits a text into labelled blocks without judging their content, and
 * decode_base64 turns one block into bytes. encode goes the other way with a chosen line ending.
 * The data may be a private key, so the decoder wipes the bytes it gives up and the encoder writes
 * through secure memory.
 */
#include "stream_host/state/pem.hpp"

#include <openssl/crypto.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace quorblend::host::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Gives the part between prefix and closing dashes, so "-----BEGIN CERTIFICATE-----" yields
// "CERTIFICATE". The result points into the line and lives only as long as the text does.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

}  // namespace

// Text outside the blocks is ignored, and so is a block that is never closed. Inside an open block
// a further BEGIN line counts as content.
std::vector<Section> sections(std::string_view text) {
  std::vector<Section> out;
  std::optional<Section> open;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Stops at either character, so CR LF yields an extra empty line, which adds nothing to a
    // block.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!open) {
      if (auto label = boundary_label(line, kBegin)) open = Section{std::string(*label), {}};
    } else if (auto label = boundary_label(line, kEnd)) {
      // An END line with another label discards the open block and closes it all the same.
      if (*label == open->label) out.push_back(std::move(*open));
      open.reset();
    } else {
      for (char c : line) {
        if (c != ' ' && c != '\t') open->base64.push_back(c);
      }
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view base64) {
  if (base64.size() % 4 != 0) return std::nullopt;
  // Three bytes for every four characters; the extra one keeps the buffer from being empty for
  // empty input.
  std::vector<std::uint8_t> out(base64.size() / 4 * 3 + 1);
  // The bytes may be a private key: whatever of them is given up (a refusal, the padding's tail) is
  // wiped before the buffer goes.
  const auto refuse = [&out]() -> std::optional<std::vector<std::uint8_t>> {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  };
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                static_cast<int>(base64.size()));
  if (n < 0) return refuse();
  // EVP_DecodeBlock counts padding bytes as data; "=" may stand only in the last two places.
  std::size_t padding = 0;
  if (!base64.empty() && base64.back() == '=') ++padding;
  if (base64.size() >= 2 && base64[base64.size() - 2] == '=') ++padding;
  if (base64.substr(0, base64.size() - padding).find('=') != std::string_view::npos) return refuse();
  // For "QQ==" the decoder reports 3 bytes, of which 2 are padding, so 1 is kept.
  const std::size_t kept = static_cast<std::size_t>(n) - padding;
  OPENSSL_cleanse(out.data() + kept, out.size() - kept);
  out.resize(kept);
  return out;
}

// An empty string means failure.
std::string encode(std::string_view label, const std::vector<std::uint8_t>& der, std::string_view eol) {
  // OpenSSL writes lines of 64 characters ended by LF; the certificate's file wants CR LF. The key
  // passes through a secure-memory BIO, cleared when freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
  const std::string name(label);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) return {};
  BUF_MEM* written = nullptr;
  // The BIO still owns this memory, so the text must be copied out before the BIO is freed on
  // return.
  BIO_get_mem_ptr(bio.get(), &written);
  if (!written) return {};
  const std::string_view lf(written->data, written->length);
  if (eol == "\n") return std::string(lf);
  std::string out;
  out.reserve(lf.size() + lf.size() / 64 * eol.size() + 8);
  for (char c : lf) {
    if (c == '\n') {
      out.append(eol);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorblend::host::pem
