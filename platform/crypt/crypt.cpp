// Data protection stand-in: CryptProtectData / CryptUnprotectData over
// libsodium, and the LocalFree that gives their blocks back. See
// crypt_host.h for the sealing and where the device key lives.
#include "platform/crypt/crypt_host.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wincrypt.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/kernel_host.h"

namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Blob: magic, nonce, then the sealed payload (description size, the
// description's UTF-16 units, the data) with its tag.
constexpr unsigned char kMagic[4] = {'T', 'X', 'P', '1'};
// The ciphertext starts after the 4-byte magic and the nonce.
constexpr size_t kSealedOffset = sizeof kMagic + kNonceBytes;

// The key length must match the exact file size that ReadKeyFile demands.
static_assert(kKeyBytes == 32);

// Plaintext buffers are wiped before their memory goes back.
class Scrubbed {
 public:
  // The vector starts zero-filled. The destructor wipes it with sodium_memzero, and copying is
  // deleted so that exactly one object owns the wipe.
  explicit Scrubbed(size_t n) : bytes_(n) {}
  ~Scrubbed() { sodium_memzero(bytes_.data(), bytes_.size()); }
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  unsigned char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// ---- blocks for the caller ----

std::mutex g_blocksLock;
// Live blocks and their sizes: a block may hold an opened secret, so it is
// wiped before it goes back.
std::unordered_map<void*, size_t>& Blocks() {
  static auto* blocks = new std::unordered_map<void*, size_t>;  // outlives static destructors
  return *blocks;
}

// A request for 0 bytes still allocates 1, so an empty result gets a distinct non-null pointer
// that LocalFree recognises. The recorded size stays 0, so nothing is wiped.
void* AllocBlock(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> hold(g_blocksLock);
  Blocks().emplace(p, n);
  return p;
}

// ---- the device key ----

struct KeyState {
  std::mutex lock;
  std::string folder;
  bool loaded = false;
  unsigned char key[kKeyBytes] = {};
  std::string lastError;
};

KeyState& Key() {
  static auto* state = new KeyState;
  return *state;
}

struct KeyFailure {
  DWORD error;
  std::string why;
};

// Records the error and reason, then returns false so that callers can write return Refuse(...).
bool Refuse(KeyFailure& f, DWORD error, std::string why) {
  f.error = error;
  f.why = std::move(why);
  return false;
}

// Prints only the permission bits as four octal digits, such as 0644.
std::string Octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Every check runs on the open descriptor, so it applies to the file that is actually read. The
// order is: plain file, owned by the effective user, no group or other bits, exactly 32 bytes.
bool ReadKeyFile(int fd, const std::string& path, unsigned char* key, KeyFailure& f) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Refuse(f, ERROR_ACCESS_DENIED, path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Refuse(f, ERROR_ACCESS_DENIED, path + " is not a plain file");
  if (st.st_uid != geteuid())
    return Refuse(f, ERROR_ACCESS_DENIED, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // Any group or other bit is refused: 0640 fails, while 0600 and 0400 pass.
  if (st.st_mode & 077)
    return Refuse(f, ERROR_ACCESS_DENIED,
                  path + " has mode " + Octal(st.st_mode) + ", open to others; it must be 0600");
  if (st.st_size != static_cast<off_t>(kKeyBytes))
    return Refuse(f, ERROR_BAD_FORMAT,
                  path + " is " + std::to_string(st.st_size) + " bytes long, a device key is " +
                      std::to_string(kKeyBytes));
  size_t got = 0;
  // The read loop retries on EINTR. A read of 0 bytes fails, which happens if the file shrank
  // after fstat.
  while (got < kKeyBytes) {
    ssize_t n = read(fd, key + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refuse(f, ERROR_BAD_FORMAT, path + ": cannot read the whole key");
    got += static_cast<size_t>(n);
  }
  return true;
}

// Opens and checks an existing key file; false with errno ENOENT kept in
// `missing` when there is none.
bool OpenKey(const std::string& path, unsigned char* key, KeyFailure& f, bool& missing) {
  missing = false;
  // Because of O_NOFOLLOW, a symbolic link at the key path fails with ELOOP instead of being
  // followed.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return Refuse(f, ERROR_FILE_NOT_FOUND, path + " does not exist");
    }
    if (errno == ELOOP) return Refuse(f, ERROR_ACCESS_DENIED, path + " is a symbolic link");
    return Refuse(f, ERROR_ACCESS_DENIED, path + ": " + std::strerror(errno));
  }
  bool ok = ReadKeyFile(fd, path, key, f);
  close(fd);
  return ok;
}

bool MakeFolder(const std::string& dir, KeyFailure& f) {
  // Creates each prefix that ends before a slash, then the whole path. Starting at index 1 skips a
  // lone leading "/". For "/a/b", it tries "/a" and then "/a/b". A part that already exists is
  // accepted as it is.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return Refuse(f, errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED,
                    "cannot make the key folder " + part + ": " + std::strerror(errno));
  }
  return true;
}

// Writes a new key beside the final name and moves it into place, never
// over a key another process placed first; then whichever key is in
// place is the one used.
bool CreateKey(const std::string& dir, const std::string& path, unsigned char* key, KeyFailure& f) {
  if (!MakeFolder(dir, f)) return false;
  std::string temp = dir + "/.device.key.XXXXXX";
  // The temporary file sits in the key folder, so the final move stays within one file system.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Refuse(f, ERROR_ACCESS_DENIED, "cannot write in " + dir + ": " + std::strerror(errno));
  unsigned char fresh[kKeyBytes];
  randombytes_buf(fresh, sizeof fresh);
  // Once written is false, the remaining writes and the fsync are skipped, but close is still
  // attempted.
  bool written = fchmod(fd, 0600) == 0;
  size_t put = 0;
  while (written && put < sizeof fresh) {
    ssize_t n = write(fd, fresh + put, sizeof fresh - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else put += static_cast<size_t>(n);
  }
  if (written && fsync(fd) != 0) written = false;
  if (close(fd) != 0) written = false;
  // The fresh key is wiped from the stack whatever the outcome. The key actually used is read back
  // from the file below.
  sodium_memzero(fresh, sizeof fresh);
  if (!written) {
    unlink(temp.c_str());
    return Refuse(f, ERROR_ACCESS_DENIED, "cannot write the device key in " + dir + ": " + std::strerror(errno));
  }
  // With RENAME_NOREPLACE, the move fails with EEXIST when another key already holds the name.
  int moved = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace move: a hard link is as atomic
    // and refuses an existing name too.
    moved = link(temp.c_str(), path.c_str());
    // The link, if made, is now the key file, so the temporary name is removed whether or not the
    // link succeeded.
    unlink(temp.c_str());
  }
  if (moved != 0) {
    int why = errno;
    unlink(temp.c_str());
    // EEXIST means another process placed its key first: this one is discarded and theirs is read
    // below. Any other error refuses.
    if (why != EEXIST)
      return Refuse(f, ERROR_ACCESS_DENIED, "cannot put the device key at " + path + ": " + std::strerror(why));
  }
  bool missing = false;
  // Reading back through OpenKey applies the same ownership, mode and size checks to whichever key
  // ended up in place.
  return OpenKey(path, key, f, missing);
}

bool SodiumReady() {
  // sodium_init runs once. Its result is kept, so a failure stays a failure for every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Copies the device key out; on failure sets the last error and says why.
bool GetKey(unsigned char* out) {
  if (!SodiumReady()) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  KeyState& k = Key();
  std::lock_guard<std::mutex> hold(k.lock);
  // The key is loaded on first use while the lock is held, so concurrent callers wait for that one
  // load.
  if (!k.loaded) {
    KeyFailure f{ERROR_SUCCESS, ""};
    bool ok;
    // With no folder, the key is random and held only in memory. Blobs sealed with it cannot be
    // opened once ForgetKey or SetKeyFolder drops it.
    if (k.folder.empty()) {
      randombytes_buf(k.key, sizeof k.key);
      ok = true;
    } else {
      const std::string path = k.folder + "/device.key";
      bool missing = false;
      ok = OpenKey(path, k.key, f, missing);
      // A key file is created only when none exists. A file that exists but is refused is never
      // replaced.
      if (!ok && missing) ok = CreateKey(k.folder, path, k.key, f);
    }
    // On failure the key is wiped and loaded stays false, so the next call tries again. The reason
    // is kept for LastKeyError.
    if (!ok) {
      sodium_memzero(k.key, sizeof k.key);
      k.lastError = "device key refused: " + f.why;
      OutputDebugStringW(kernel_host::FromUtf8("crypt: " + k.lastError + "\r\n").c_str());
      SetLastError(f.error);
      return false;
    }
    k.loaded = true;
    k.lastError.clear();
  }
  std::memcpy(out, k.key, kKeyBytes);
  return true;
}

// Associated data: the magic and the caller's entropy.
std::vector<unsigned char> Associated(const DATA_BLOB* entropy) {
  // The entropy is not encrypted but is authenticated with the blob. Unprotecting with different
  // entropy, or with none, fails the tag check.
  const size_t extra = entropy ? entropy->cbData : 0;
  std::vector<unsigned char> ad(sizeof kMagic + extra);
  std::memcpy(ad.data(), kMagic, sizeof kMagic);
  if (extra) std::memcpy(ad.data() + sizeof kMagic, entropy->pbData, extra);
  return ad;
}

// A null blob passes, and so does zero size with null data. Only a nonzero size with null data is
// refused.
bool BadBlob(const DATA_BLOB* b) { return b && b->cbData && !b->pbData; }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void PutU32(unsigned char* p, uint32_t v) {
  // Stores v little-endian, low byte first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* p) {
  // p[3] is widened before the shift because p[3] << 24 as an int overflows for bytes of 0x80 and
  // up.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                      PVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (!pDataOut) return Fail(ERROR_INVALID_PARAMETER);
  // The output is cleared first, so it is empty on every later failure.
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  // CRYPTPROTECT_UI_FORBIDDEN is the only flag accepted, and it changes nothing here.
  if (!pDataIn || BadBlob(pDataIn) || BadBlob(pOptionalEntropy) || pvReserved ||
      (dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN))
    return Fail(ERROR_INVALID_PARAMETER);
  if (pPromptStruct) return Fail(ERROR_NOT_SUPPORTED);  // no prompts on this device

  size_t descrUnits = 0;
  if (szDataDescr)
    while (szDataDescr[descrUnits]) ++descrUnits;
  // Worked in 64 bits so the DWORD limit check cannot overflow. For example, a description "ab"
  // plus 10 data bytes gives a payload of 4+4+10=18, and a blob of 28+18+16=62 bytes with the
  // 24-byte nonce.
  const uint64_t payloadSize = 4 + 2 * static_cast<uint64_t>(descrUnits) + pDataIn->cbData;
  const uint64_t blobSize = kSealedOffset + payloadSize + kTagBytes;
  if (blobSize > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);

  unsigned char key[kKeyBytes];
  if (!GetKey(key)) return FALSE;
  Scrubbed payload(static_cast<size_t>(payloadSize));
  // The description is stored as its byte count, then each UTF-16 unit low byte first, with no
  // terminator.
  PutU32(payload.data(), static_cast<uint32_t>(2 * descrUnits));
  for (size_t i = 0; i < descrUnits; ++i) {
    payload.data()[4 + 2 * i] = static_cast<unsigned char>(szDataDescr[i] & 0xFF);
    payload.data()[5 + 2 * i] = static_cast<unsigned char>(szDataDescr[i] >> 8);
  }
  if (pDataIn->cbData) std::memcpy(payload.data() + 4 + 2 * descrUnits, pDataIn->pbData, pDataIn->cbData);

  auto* blob = static_cast<unsigned char*>(AllocBlock(static_cast<size_t>(blobSize)));
  if (!blob) {
    sodium_memzero(key, sizeof key);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  std::memcpy(blob, kMagic, sizeof kMagic);
  // Every blob gets a fresh random nonce, so sealing the same data twice gives different blobs.
  randombytes_buf(blob + sizeof kMagic, kNonceBytes);
  const std::vector<unsigned char> ad = Associated(pOptionalEntropy);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob + kSealedOffset, &sealed, payload.data(), payload.size(),
                                             ad.data(), ad.size(), nullptr, blob + sizeof kMagic, key);
  sodium_memzero(key, sizeof key);
  // The sealed length is the payload plus the tag, so this equals blobSize.
  pDataOut->cbData = static_cast<DWORD>(kSealedOffset + sealed);
  pDataOut->pbData = blob;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                        PVOID pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (ppszDataDescr) *ppszDataDescr = nullptr;
  if (!pDataOut) return Fail(ERROR_INVALID_PARAMETER);
  pDataOut->cbData = 0;
  pDataOut->pbData = nullptr;
  if (!pDataIn || BadBlob(pDataIn) || BadBlob(pOptionalEntropy) || pvReserved ||
      (dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN))
    return Fail(ERROR_INVALID_PARAMETER);
  if (pPromptStruct) return Fail(ERROR_NOT_SUPPORTED);
  const size_t size = pDataIn->cbData;
  const unsigned char* in = pDataIn->pbData;
  // 48 bytes is the smallest blob protect makes (empty description and data). Size and magic are
  // checked before GetKey, so foreign data never causes a key file to be created.
  if (size < kSealedOffset + kTagBytes + 4 || std::memcmp(in, kMagic, sizeof kMagic) != 0)
    return Fail(ERROR_INVALID_DATA);

  unsigned char key[kKeyBytes];
  if (!GetKey(key)) return FALSE;
  Scrubbed payload(size - kSealedOffset - kTagBytes);
  const std::vector<unsigned char> ad = Associated(pOptionalEntropy);
  unsigned long long opened = 0;
  // Decryption checks the tag over the ciphertext and the associated data. A wrong key, wrong
  // entropy or any altered byte fails here, and is reported as ERROR_INVALID_DATA.
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(payload.data(), &opened, nullptr, in + kSealedOffset,
                                                      size - kSealedOffset, ad.data(), ad.size(),
                                                      in + sizeof kMagic, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0 || opened != payload.size()) return Fail(ERROR_INVALID_DATA);
  // Sealed by us, so well-formed; checked all the same.
  const uint32_t descrBytes = GetU32(payload.data());
  // The minimum-size check guarantees at least 4 payload bytes, so the subtraction cannot wrap. An
  // odd byte count, or one longer than what follows it, is refused.
  if (descrBytes % 2 || descrBytes > payload.size() - 4) return Fail(ERROR_INVALID_DATA);
  const size_t dataBytes = payload.size() - 4 - descrBytes;

  auto* data = static_cast<unsigned char*>(AllocBlock(dataBytes));
  // The description block gets room for a terminating zero unit.
  WCHAR* descr = ppszDataDescr ? static_cast<WCHAR*>(AllocBlock(descrBytes + sizeof(WCHAR))) : nullptr;
  if (!data || (ppszDataDescr && !descr)) {
    // LocalFree of null returns at once, so freeing both blocks is correct whichever allocation
    // failed.
    LocalFree(data);
    LocalFree(descr);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (dataBytes) std::memcpy(data, payload.data() + 4 + descrBytes, dataBytes);
  if (descr) {
    // Rebuilds each UTF-16 unit from its low byte and then its high byte, mirroring
    // CryptProtectData.
    for (size_t i = 0; i < descrBytes / 2; ++i)
      descr[i] = static_cast<WCHAR>(payload.data()[4 + 2 * i] | (payload.data()[5 + 2 * i] << 8));
    descr[descrBytes / 2] = 0;
    *ppszDataDescr = descr;
  }
  pDataOut->cbData = static_cast<DWORD>(dataBytes);
  pDataOut->pbData = data;
  return TRUE;
}

// A pointer that AllocBlock did not return, or one already freed, comes back unchanged with
// ERROR_INVALID_HANDLE and is not freed.
HLOCAL LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  size_t size;
  {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    auto it = Blocks().find(hMem);
    if (it == Blocks().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
    size = it->second;
    Blocks().erase(it);
  }
  // The entry is already gone from the map, so no other caller can find it. That lets the wipe and
  // free happen outside the lock.
  sodium_memzero(hMem, size);
  std::free(hMem);
  return nullptr;
}

namespace crypt_host {

void SetKeyFolder(const std::string& dir) {
  KeyState& k = Key();
  std::lock_guard<std::mutex> hold(k.lock);
  k.folder = dir;
  while (k.folder.size() > 1 && k.folder.back() == '/') k.folder.pop_back();
  // The key is dropped, so the next GetKey loads from the new folder. An empty folder means an
  // in-memory random key.
  k.loaded = false;
  sodium_memzero(k.key, sizeof k.key);
}

void ForgetKey() {
  KeyState& k = Key();
  std::lock_guard<std::mutex> hold(k.lock);
  // The next use reloads the key from the folder or, when no folder is set, makes a new random
  // key.
  k.loaded = false;
  sodium_memzero(k.key, sizeof k.key);
}

std::string LastKeyError() {
  KeyState& k = Key();
  std::lock_guard<std::mutex> hold(k.lock);
  // Empty after a successful load. Otherwise it holds the reason for the last refused key.
  return k.lastError;
}

size_t LiveLocalBlocks() {
  std::lock_guard<std::mutex> hold(g_blocksLock);
  // Counts blocks returned by CryptProtectData and CryptUnprotectData that have not yet gone
  // through LocalFree.
  return Blocks().size();
}

}  // namespace crypt_host
