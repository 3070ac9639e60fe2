#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::platform {

// Seals `plaintext` so that only the current user, on this computer, can open
// it again. On Linux the seal is AES-256-GCM under a random 256-bit key kept in
// the user's Secret Service keyring: one key per `description`, stored as an
// item labelled with it and created by the first call. The blob is one format
// byte, the 12-byte nonce, the ciphertext and the 16-byte tag. The key never
// touches a file of ours.
//
// Never shows a prompt: when no Secret Service answers, or its keyring is
// locked, the call fails (waiting at most a few seconds) and *blob is left
// empty. Blocking; safe from any thread, meant for the GUI thread.
bool ProtectData(std::string_view plaintext, const std::string& description, std::vector<std::uint8_t>* blob,
                 std::string* error = nullptr);

// Opens a blob made by ProtectData with the same `description`. False (and
// *plaintext left empty) when the key is missing or unreachable, the blob was
// sealed under another key, or any byte of it was changed. Same prompt and
// threading rules as ProtectData.
bool UnprotectData(const std::vector<std::uint8_t>& blob, const std::string& description,
                   std::string* plaintext, std::string* error = nullptr);

// Removes the key of `description` from the keyring, so that every blob sealed
// with it so far can no longer be opened and the next ProtectData makes a new
// key. True when the keyring answered (also when there was no key).
bool ForgetProtectionKey(const std::string& description, std::string* error = nullptr);

}  // namespace cv::platform
