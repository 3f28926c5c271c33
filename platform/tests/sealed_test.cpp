/*
 * Checks sealing a secret to the current user, with an entropy string that must be the same again
 * when it is opened. A changed, shortened or empty blob has to be refused, and so does one opened
 * with other entropy. Off Windows the user is represented by a key file, which the fixture places
 * in the test's own folder and the tests swap or expose to others.
 */
#include <gtest/gtest.h>

#include "platform/sealed.hpp"
#include "qbtest/temp_dir.hpp"
#ifndef _WIN32
#include "platform/sim/control.hpp"
#endif

namespace quorblend::platform {
namespace {

class Sealed : public ::testing::Test {
 protected:
#ifndef _WIN32
  // The folder is a member, so it exists before SetUp and is removed only after TearDown has
  // stopped the use of the key file in it.
  void SetUp() override { sim::set_user_key_file(dir_ / "usuario.key"); }
  void TearDown() override { sim::set_user_key_file(std::nullopt); }
#endif
  qbtest::TempDir dir_;
};

// The zero bytes inside would cut the secret short in code that treated it as a C string.
const Bytes kSecret{0x30, 0x82, 0x04, 0xA4, 0x02, 0x01, 0x00, 0xFF, 0x00, 0x7F};

TEST_F(Sealed, round_trip_with_the_same_entropy) {
  // An empty secret has to work too; as its blob must differ from the plain bytes, that blob
  // cannot be empty.
  for (const Bytes& plain : {kSecret, Bytes{}, Bytes(4096, 0x5A)}) {
    auto blob = seal_for_user(plain, "quorblend-host-key");
    ASSERT_TRUE(blob) << to_text(blob.error());
    EXPECT_NE(*blob, plain);
    auto back = unseal_for_user(*blob, "quorblend-host-key");
    ASSERT_TRUE(back) << to_text(back.error());
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(Sealed, refuses_wrong_entropy_and_tampered_blobs) {
  auto blob = seal_for_user(kSecret, "quorblend-link");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(unseal_for_user(*blob, "quorblend-host-key"));
  EXPECT_FALSE(unseal_for_user(*blob, ""));

  // The sealed body and its check value sit at the end of the blob on both back ends; the Windows
  // blob's header also names a master key that not every implementation binds, so flip the tail.
  for (std::size_t back : {1u, 8u, 20u}) {
    Bytes flipped = *blob;
    // Counts from the end, so 1 is the last byte; the blob must hold at least 20 bytes for the
    // index to stay in range. One changed bit must be enough for a refusal.
    flipped[flipped.size() - back] ^= 0x01;
    EXPECT_FALSE(unseal_for_user(flipped, "quorblend-link")) << "flipped byte " << back << " from the end";
  }

  // The front half keeps the start of the blob intact, so the refusal has to come from noticing
  // the missing rest.
  Bytes cut(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(blob->size() / 2));
  EXPECT_FALSE(unseal_for_user(cut, "quorblend-link"));
  EXPECT_FALSE(unseal_for_user(Bytes{}, "quorblend-link"));
}

TEST_F(Sealed, two_seals_of_one_secret_differ) {
  auto a = seal_for_user(kSecret, "e");
  auto b = seal_for_user(kSecret, "e");
  ASSERT_TRUE(a && b);
  // Equal secrets under equal entropy still give different blobs, so comparing blobs does not tell
  // whether the secrets match.
  EXPECT_NE(*a, *b);
}

#ifndef _WIN32
TEST_F(Sealed, another_users_blob_does_not_open) {
  auto blob = seal_for_user(kSecret, "quorblend-link");
  ASSERT_TRUE(blob);
  // Another key file plays the other user. Going back to the first one afterwards shows that the
  // blob was still good and the key alone caused the refusal.
  sim::set_user_key_file(dir_ / "otro-usuario.key");
  EXPECT_FALSE(unseal_for_user(*blob, "quorblend-link"));
  sim::set_user_key_file(dir_ / "usuario.key");
  EXPECT_TRUE(unseal_for_user(*blob, "quorblend-link"));
}

TEST_F(Sealed, key_file_readable_by_others_is_refused) {
  ASSERT_TRUE(seal_for_user(kSecret, "e"));  // makes the key
  // Adding the bit keeps the owner's own access, so the key can still be read and the refusal has
  // to come from a check of its permissions.
  std::filesystem::permissions(dir_ / "usuario.key", std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  auto r = seal_for_user(kSecret, "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::AccessDenied);
}
#endif

}  // namespace
}  // namespace quorblend::platform
