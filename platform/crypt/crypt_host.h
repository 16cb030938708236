// Host-side controls of the data protection stand-in (wincrypt.h), for
// tests and tools. Nothing in driver/ or dialer/ includes this header.
//
// How the stand-in seals: XChaCha20-Poly1305 (libsodium) under a 32-byte
// device key, a fresh random nonce for every call, the optional entropy
// bound in as associated data, so that opening with other entropy fails
// like any altered blob. The description and the data are both inside the
// sealed part; nothing of either is visible in the blob.
//
// Where the device key lives: never in the registry.
// - A key folder set: "<dir>/device.key", 32 bytes, mode 0600, owned by
//   this user. Made on first use (the folder too, mode 0700) by writing a
//   temporary file and moving it into place without replacing one that
//   another process put there first, so two processes starting together
//   end up with one key. A key file that others may read or write, that is
//   not this user's, not a plain file, or not 32 bytes long is refused:
//   the call fails (ERROR_ACCESS_DENIED for the first three,
//   ERROR_BAD_FORMAT for the size), and LastKeyError() and the debug sink
//   say why. The key is never repaired or replaced behind the user's back.
// - No folder (the default, or an empty one set): a key made for this
//   process alone, held in memory; its blobs open in no other process.
//
// Thread safety: every call may come from any thread; the key is loaded
// once under a lock and then shared.
#pragma once

#include <cstddef>
#include <string>

namespace crypt_host {

// Where the device key is kept from the next call on; forgets the key
// this process held.
void SetKeyFolder(const std::string& dir);

// Drops the key this process holds, as a new process would start: with a
// folder, the next call reads the file again; without, a new key is made,
// and blobs sealed before no longer open.
void ForgetKey();

// Why the last call that needed the key could not have it; empty once a
// call got it.
std::string LastKeyError();

// Blocks that CryptProtectData and CryptUnprotectData handed out and
// LocalFree has not yet taken back.
size_t LiveLocalBlocks();

}  // namespace crypt_host
