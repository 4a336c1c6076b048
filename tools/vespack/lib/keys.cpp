/*
 * Creates Ed25519 keys, reads them back from PEM files and signs package digests with them,
 * through OpenSSL's EVP interface. Key generation does all its encoding in memory before it
 * touches the disk, and hands out the public key only once the private one is stored. Signing
 * checks the digest, loads the key afresh for that one call and returns hex text. OpenSSL objects
 * sit in unique_ptrs, so the early returns free them too.
 */
#include "tools/vespack/lib/keys.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/core/fd.hpp"
#include "internal/core/fileio.hpp"
#include "internal/core/io.hpp"
#include "internal/core/text.hpp"
#include "internal/extract/transfer.hpp"

namespace veskarine::vespack {

namespace {

// Deleters that let unique_ptr call OpenSSL's own free functions; these objects must not go
// through delete.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The reason of OpenSSL's oldest queued error, and an empty queue after.
std::string sslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // The lookup gives null for a code without a registered text, and the caller's fallback is used
  // then as well as for an empty queue.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Never asks for a passphrase: an encrypted key is refused instead of
// prompting on the terminal.
int noPassphrase(char*, int, int, void*) {
  // A negative length tells the PEM reader that no passphrase could be had, so decoding fails.
  // Passing no callback at all would bring in OpenSSL's default one, which prompts.
  return -1;
}

core::Result<Pkey> loadPrivateKey(const std::string& keyFile) {
  auto pem = core::readFile(keyFile);
  if (!pem) return pem.error();
  // The BIO reads straight from pem's buffer without copying it, so pem must stay alive and
  // unchanged until the key is parsed.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return core::errorf("read key {}: {}", keyFile, sslReason("out of memory"));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  // Wiped before the parse result is looked at, so the text of a refused key is cleared as well.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) {
    ERR_clear_error();
    return core::errorf("read key {}: not an unencrypted PEM private key", keyFile);
  }
  // The fixed buffers further down, 32 bytes for the public key and 64 for the signature, rely on
  // this check.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return core::errorf("read key {}: not an Ed25519 key", keyFile);
  }
  return key;
}

core::Result<std::string> publicHex(EVP_PKEY* key) {
  unsigned char pub[32];
  // len goes in as the buffer's capacity and comes back as the key's length.
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) {
    return core::errorf("read public key: {}", sslReason("unexpected key size"));
  }
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(pub), len));
}

// Writes the PEM text to a new file that only its owner can read; on any
// failure the new file is removed again.
core::Result<void> writeKeyFile(const std::string& keyFile, const char* pem, std::size_t n) {
  // O_EXCL makes the existence check and the creation one step, so an existing key is never opened
  // or truncated.
  core::Fd fd(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return core::errorf("{} already exists; not replacing it", keyFile);
    return core::pathError("create", keyFile, errno);
  }
  // r keeps the first error: later steps run only while it is good, but the descriptor is closed
  // either way.
  core::Result<void> r;
  // The umask can only take bits away; fchmod makes the mode exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) r = core::pathError("chmod", keyFile, errno);
  if (r) {
    if (const int err = core::writeAll(fd.get(), std::string_view(pem, n)); err != 0) {
      r = core::pathError("write", keyFile, err);
    }
  }
  if (r && ::fsync(fd.get()) != 0) r = core::pathError("sync", keyFile, errno);
  if (const int err = fd.close(); err != 0 && r) r = core::pathError("close", keyFile, err);
  // Reached only after this call created the file itself; the EEXIST case has returned above, so
  // an older key is not removed.
  if (!r) ::unlink(keyFile.c_str());
  return r;
}

}  // namespace

core::Result<std::string> Keygen(const std::string& keyFile) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return core::errorf("generate key: {}", sslReason("key generation failed"));
  auto pub = publicHex(key.get());
  if (!pub) return pub.error();

  // Secure memory, so the private key's text is wiped when it is freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  // The null cipher makes this an unencrypted PEM, the only kind loadPrivateKey accepts.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::errorf("encode private key: {}", sslReason("PEM encoding failed"));
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so bio has to live until the file is written.
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return core::Error("encode private key: empty PEM output");
  if (auto r = writeKeyFile(keyFile, data, static_cast<std::size_t>(len)); !r) return r.error();
  return pub;
}

core::Result<std::string> PublicKeyHex(const std::string& keyFile) {
  auto key = loadPrivateKey(keyFile);
  if (!key) return key.error();
  return publicHex(key->get());
}

core::Result<std::string> signDigest(std::string_view digestHex, const std::string& keyFile) {
  auto digest = core::hexDecode(digestHex);
  // 64 hex digits decode to 32 bytes. Checking this first means a malformed digest is refused
  // without reading the private key.
  if (!digest || digest->size() != 32) {
    return core::errorf("invalid digest {}: want 64 hexadecimal digits", core::quote(digestHex));
  }
  auto key = loadPrivateKey(keyFile);
  if (!key) return key.error();

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t sigLen = sizeof sig;
  // Ed25519 takes no digest of its own (md is null): the message is the
  // 32 digest bytes themselves.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(digest->data()), digest->size()) !=
          1 ||
      sigLen != sizeof sig) {
    return core::errorf("sign: {}", sslReason("signing failed"));
  }
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(sig), sigLen));
}

core::Result<PackageSignature> SignPackage(const std::string& packageFile, const std::string& keyFile) {
  auto digest = extract::FileSHA256(packageFile);
  if (!digest) return digest.error();
  auto sig = signDigest(*digest, keyFile);
  if (!sig) return sig.error();
  // signDigest works on a view of the digest, so the string may be moved out only after signing.
  return PackageSignature{std::move(*digest), std::move(*sig)};
}

}  // namespace veskarine::vespack
