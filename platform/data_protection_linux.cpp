#include "platform/data_protection.h"

#include <libsecret/secret.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/random.h"

namespace cv::platform {
namespace {

constexpr std::uint8_t kFormatAesGcmV1 = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

// Longest a single protect or unprotect may wait on the keyring. No prompt is
// ever requested, so a healthy keyring answers in milliseconds; the bound only
// matters for a service that has hung.
constexpr std::chrono::seconds kKeyringTimeout(10);

constexpr char kSchemaName[] = "com.corvessavevururovaz.Launcher.SignInKey";
constexpr char kAttributeApplication[] = "application";
constexpr char kApplication[] = "CorvessaVevururovazLauncher";
constexpr char kAttributePurpose[] = "purpose";

using Key = std::array<std::uint8_t, kKeySize>;

const SecretSchema* KeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kAttributeApplication;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = kAttributePurpose;
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  }
}

// Takes ownership of *err (if any) and describes it.
std::string TakeErrorText(GError** err) {
  if (*err == nullptr) {
    return "unknown error";
  }
  std::string text = (*err)->message != nullptr ? (*err)->message : "unknown error";
  g_clear_error(err);
  return text;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct ItemListFree {
  void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
};

// A cancellable that a helper thread cancels once `timeout` has passed, which
// is how the blocking libsecret calls below are given a bound. The thread ends
// when the object does.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!wake_.wait_for(lock, timeout, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~CancelAfter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    g_object_unref(cancellable_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  std::mutex mutex_;  // guards done_, shared between the owner and thread_
  std::condition_variable wake_;
  bool done_ = false;
  GCancellable* cancellable_;
  std::thread thread_;
};

std::string KeyringErrorText(const char* what, GError** err, const CancelAfter& timer) {
  if (timer.expired()) {
    g_clear_error(err);
    return std::string(what) + ": the keyring did not answer in time";
  }
  return std::string(what) + ": " + TakeErrorText(err);
}

// Opens a session with the user's Secret Service. Nothing when none answers.
GObjectPtr<SecretService> OpenService(const CancelAfter& timer, std::string* error) {
  GError* err = nullptr;
  GObjectPtr<SecretService> service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, timer.get(), &err));
  if (!service) {
    SetError(error, KeyringErrorText("no secret service", &err, timer));
  }
  return service;
}

std::unique_ptr<GHashTable, HashTableUnref> KeyAttributes(const std::string& description) {
  return std::unique_ptr<GHashTable, HashTableUnref>(secret_attributes_build(
      KeySchema(), kAttributeApplication, kApplication, kAttributePurpose, description.c_str(), nullptr));
}

// The keys of `description` held by the user's Secret Service, and with
// `create` a new random key stored there when there is none. Normally one key;
// two processes racing on the very first call may each store one, which is why
// sealing uses the first and opening tries them all. Never unlocks anything: a locked key or keyring is a
// failure. Keys are zeroed by the caller.
bool ObtainKeys(const std::string& description, bool create, std::vector<Key>* keys, std::string* error) {
  CancelAfter timer(kKeyringTimeout);
  GObjectPtr<SecretService> service = OpenService(timer, error);
  if (!service) {
    return false;
  }
  auto attributes = KeyAttributes(description);
  GError* err = nullptr;
  std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
      service.get(), KeySchema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), timer.get(), &err));
  if (err != nullptr) {
    SetError(error, KeyringErrorText("keyring search failed", &err, timer));
    return false;
  }
  bool sawLocked = false;
  for (GList* it = items.get(); it != nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) {
      sawLocked = true;
      continue;
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes != nullptr && length == kKeySize) {
      keys->emplace_back();
      std::memcpy(keys->back().data(), bytes, kKeySize);
    }
  }
  if (!keys->empty()) {
    return true;
  }
  if (sawLocked) {
    SetError(error, "the keyring is locked");
    return false;
  }
  if (!create) {
    SetError(error, "no protection key in the keyring");
    return false;
  }

  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, timer.get(), &err));
  if (!collection) {
    SetError(error,
             err != nullptr ? KeyringErrorText("no default keyring", &err, timer) : "no default keyring");
    return false;
  }
  if (secret_collection_get_locked(collection.get())) {
    SetError(error, "the keyring is locked");
    return false;
  }
  Key key{};
  if (!RandomBytes(key.data(), key.size())) {
    SetError(error, "no random bytes for a new key");
    return false;
  }
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                                                  static_cast<gssize>(key.size()),
                                                                  "application/octet-stream"));
  // Created without replacing: an item stored meanwhile by another process may
  // already have sealed something, so it must survive beside ours.
  GObjectPtr<SecretItem> stored(secret_item_create_sync(collection.get(), KeySchema(), attributes.get(),
                                                        description.c_str(), value.get(),
                                                        SECRET_ITEM_CREATE_NONE, timer.get(), &err));
  if (!stored) {
    mbedtls_platform_zeroize(key.data(), key.size());
    SetError(error, KeyringErrorText("could not store the key", &err, timer));
    return false;
  }
  keys->push_back(key);
  mbedtls_platform_zeroize(key.data(), key.size());
  return true;
}

// Zeroes the keys when it goes out of scope.
struct KeyRing {
  std::vector<Key> keys;
  ~KeyRing() {
    for (Key& k : keys) {
      mbedtls_platform_zeroize(k.data(), k.size());
    }
  }
};

}  // namespace

bool ProtectData(std::string_view plaintext, const std::string& description, std::vector<std::uint8_t>* blob,
                 std::string* error) {
  blob->clear();
  KeyRing ring;
  if (!ObtainKeys(description, true, &ring.keys, error)) {
    return false;
  }
  std::vector<std::uint8_t> out(kOverhead + plaintext.size());
  out[0] = kFormatAesGcmV1;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plaintext.size();
  if (!RandomBytes(nonce, kNonceSize)) {
    SetError(error, "no random bytes for the nonce");
    return false;
  }
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, ring.keys.front().data(), kKeySize * 8);
  if (rc == 0) {
    // The format byte is authenticated too, so it cannot be changed unnoticed.
    rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plaintext.size(), nonce, kNonceSize, out.data(),
                                   1, reinterpret_cast<const unsigned char*>(plaintext.data()), cipher,
                                   kTagSize, tag);
  }
  mbedtls_gcm_free(&gcm);
  if (rc != 0) {
    SetError(error, "sealing failed");
    return false;
  }
  *blob = std::move(out);
  return true;
}

bool UnprotectData(const std::vector<std::uint8_t>& blob, const std::string& description,
                   std::string* plaintext, std::string* error) {
  plaintext->clear();
  if (blob.size() < kOverhead || blob[0] != kFormatAesGcmV1) {
    SetError(error, "not a sealed blob");
    return false;
  }
  KeyRing ring;
  if (!ObtainKeys(description, false, &ring.keys, error)) {
    return false;
  }
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t length = blob.size() - kOverhead;
  const std::uint8_t* tag = cipher + length;
  std::string out(length, '\0');
  for (const Key& key : ring.keys) {
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), kKeySize * 8);
    if (rc == 0) {
      rc = mbedtls_gcm_auth_decrypt(&gcm, length, nonce, kNonceSize, blob.data(), 1, tag, kTagSize, cipher,
                                    reinterpret_cast<unsigned char*>(out.data()));
    }
    mbedtls_gcm_free(&gcm);
    if (rc == 0) {
      *plaintext = std::move(out);
      return true;
    }
  }
  mbedtls_platform_zeroize(out.data(), out.size());
  SetError(error, "the blob does not open with this user's key");
  return false;
}

bool ForgetProtectionKey(const std::string& description, std::string* error) {
  CancelAfter timer(kKeyringTimeout);
  GObjectPtr<SecretService> service = OpenService(timer, error);
  if (!service) {
    return false;
  }
  auto attributes = KeyAttributes(description);
  GError* err = nullptr;
  secret_service_clear_sync(service.get(), KeySchema(), attributes.get(), timer.get(), &err);
  if (err != nullptr) {
    SetError(error, KeyringErrorText("could not remove the key", &err, timer));
    return false;
  }
  return true;
}

}  // namespace cv::platform
