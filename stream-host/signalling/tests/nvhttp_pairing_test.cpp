/*
 * Drives the pairing exchange between a device and the host through routed requests and checks
 * replies, shared state and events. PairingClient builds the device's requests, while the fixture
 * holds a simulated host with one trusted device already paired. The steps must run in order:
 * getservercert, clientchallenge, serverchallengeresp, clientpairingsecret, because later ones use
 * the key and the bytes gained earlier. In the native flow the owner answers through /decide while
 * clientchallenge waits; in the classic flow a PIN is sent back while getservercert waits.
 * Requests that wait run on background threads so that the test thread can play the owner.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "stream_host/state/pairing_crypto.hpp"
#include "core/openssl_handles.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "support/client_signing.hpp"
#include "support/nvhttp_test_host.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Returns the content of the first element with this tag, or an empty string when there is no
// opening tag. The 2 added to the tag length skips the angle brackets. Without a closing tag the
// rest of the text is returned, because substr clamps the oversized length.
std::string text_between(const std::string& xml, const std::string& tag) {
  const auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return {};
  const auto start = open + tag.size() + 2;
  return xml.substr(start, xml.find("</" + tag + ">", start) - start);
}

using qbtest::random_bytes;
using qbtest::sign;

// The client side of the exchange, in the order a GameStream client runs it.
struct PairingClient {
  // The identity is held by reference and must outlive the client.
  PairingClient(const HostIdentity& id, std::string uid) : me(id), uniqueid(std::move(uid)) {}
  const HostIdentity& me;
  std::string uniqueid;
  // Drawn once per client, because getservercert sends it and use_pin derives the key from it; the
  // two must agree. A test that wants a bad salt overwrites it before the first request.
  std::string salt_hex = encode_hex_upper(random_bytes(16));
  // Filled by use_pin, which has to run before a step that encrypts or decrypts.
  Block16 key{};
  Bytes server_challenge;

  // The certificate travels as the hex of its PEM text, not of its DER bytes. The device name is
  // percent-encoded UTF-8 and comes back as "Teléfono". Anything in extra must bring its own
  // leading "&".
  std::string getservercert(bool native, std::string extra = {}) const {
    return "/pair?uniqueid=" + uniqueid + "&devicename=Tel%C3%A9fono&phrase=getservercert&salt=" + salt_hex +
           "&clientcert=" +
           encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(me.cert_pem.data()), me.cert_pem.size())) +
           (native ? "&quorblend=1" : "") + extra;
  }
  // The pin is either what the owner typed (classic) or the comparison code (native); the host has
  // to arrive at the same text or the keys differ. The span takes 16 bytes without looking at the
  // size, so salt_hex must be valid hex for at least that many.
  void use_pin(std::string_view pin) {
    const Bytes salt = *hex_to_bytes(salt_hex);
    key = pair_key(std::span<const std::uint8_t, 16>(salt.data(), 16), pin);
  }
  // The random challenge is not kept, as this client does not check the host's answer to it.
  std::string clientchallenge() const {
    return "/pair?uniqueid=" + uniqueid +
           "&clientchallenge=" + encode_hex_upper(aes128_ecb(key, random_bytes(16), AesDirection::Encrypt));
  }
  // Decrypts the host's reply, skips its first 32 bytes and keeps the rest as the server
  // challenge. It then hashes that challenge, the client's certificate signature and a fresh
  // secret, and sends the hash encrypted. The input must decode to at least 32 bytes, or the
  // iterator range is invalid. The 32-byte hash is exactly two AES blocks, so ECB needs no
  // padding.
  std::string serverchallengeresp(const std::string& challengeresponse) {
    const Bytes plain = aes128_ecb(key, *hex_to_bytes(challengeresponse), AesDirection::Decrypt);
    server_challenge.assign(plain.begin() + 32, plain.end());
    // Kept in the member because clientpairingsecret reveals it in the next step; a new value
    // there would not match the hash sent here.
    secret_ = random_bytes(16);
    Bytes all = server_challenge;
    all.insert(all.end(), me.cert_signature.begin(), me.cert_signature.end());
    all.insert(all.end(), secret_.begin(), secret_.end());
    Bytes hash(32);
    SHA256(all.data(), all.size(), hash.data());
    return "/pair?uniqueid=" + uniqueid + "&serverchallengeresp=" + encode_hex_upper(aes128_ecb(key, hash, AesDirection::Encrypt));
  }
  // Reveals the secret followed by a signature over it made with the client's private key. Called
  // before serverchallengeresp, it signs an empty secret, which is enough for tests that expect
  // the step to be refused.
  std::string clientpairingsecret() const {
    Bytes secret = secret_;
    const Bytes sig = sign(me.signing_key.get(), secret_);
    secret.insert(secret.end(), sig.begin(), sig.end());
    return "/pair?uniqueid=" + uniqueid + "&clientpairingsecret=" + encode_hex_upper(secret);
  }
  Bytes secret_;
};

// Member order matters: h_ holds a pointer to clock_, so the clock is declared first and destroyed
// later, and io_ is declared after h_ so that it is destroyed before the host its coroutines work
// on.
class Pairing : public ::testing::Test {
 protected:
  Pairing() {
    // These waits run in real time, as the timeout tests get their 408 without moving clock_. Two
    // seconds keeps those tests short yet leaves the owner's part time to run.
    h_.options.pin_wait = 2s;
    h_.options.approval_wait = 2s;
    // Ages and rate windows follow this manual clock, so they move when a test calls advance and
    // stand still otherwise.
    h_.options.steady = &clock_;
    // The same identity supplies parent_, the certificate with which the tests call /pending and
    // /decide.
    h_.pair("parent-phone", qbtest::test_identity(1), /*trusted=*/true);
    sim::DisplayPcState pc;
    // Display sizes written by a test land in its own temporary folder, so each test starts with
    // an empty list.
    pc.vdd_folder = platform::path_to_utf8(vdd_.path());
    sim::set_display_pc(pc);
  }

  // getservercert, the owner's part (supplied by `owner`), then the three phases.
  std::vector<std::string> run_native(PairingClient& client, const std::function<void()>& owner) {
    // The number of replies tells where the exchange stopped: 1 when getservercert was refused, 2
    // when clientchallenge was, 4 when it ran to the end.
    std::vector<std::string> replies;
    const auto first = h_.route(std::nullopt, client.getservercert(true, "&quorbid=phone-key-0001&x-qb-native=2400x1080"));
    replies.push_back(qbtest::xml_text(first));
    if (qbtest::status_of(first) != 200) return replies;
    // The device works out the code by itself from both certificates and the salt. The host does
    // the same sum, so no one has to type anything and a swapped certificate would give another
    // code.
    client.use_pin(comparison_code(h_.shared->identity.cert_der, client.me.cert_der, client.salt_hex));
    // The reply to clientchallenge does not come until the owner has decided, so it runs in the
    // background while owner() acts on this thread. Nothing here orders the two; a callback that
    // needs the request to be waiting first calls wait_until_the_device_waits.
    auto waiting = qbtest::start_route(io_, h_, std::nullopt, client.clientchallenge());
    owner();
    const auto challenge = waiting.get();
    replies.push_back(qbtest::xml_text(challenge));
    if (qbtest::status_of(challenge) != 200) return replies;
    const auto second = h_.route(std::nullopt, client.serverchallengeresp(text_between(replies.back(), "challengeresponse")));
    replies.push_back(qbtest::xml_text(second));
    // The last two replies are stored whatever their status, so callers check the text of the
    // final one and not just the count.
    replies.push_back(qbtest::xml_text(h_.route(std::nullopt, client.clientpairingsecret())));
    return replies;
  }

  // The PIN request a getservercert sent to the page, once it arrives.
  std::optional<PinRequest> wait_for_pin_request() {
    // Receiving takes the request out of the channel, so the caller must keep the result and
    // answer through its reply cell. It stays empty when the wait runs out, which is why callers
    // assert on it.
    std::optional<PinRequest> asked;
    qbtest::wait_until([&] {
      asked = h_.pin_requests->try_receive();
      return asked.has_value();
    });
    return asked;
  }

  // Gives an empty result when no entry turns up in time, so callers assert before they read from
  // it.
  std::optional<PendingPairingInfo> wait_for_pending() {
    std::optional<PendingPairingInfo> pending;
    qbtest::wait_until([&] {
      pending = pending_pairing(*h_.shared);
      return pending.has_value();
    });
    return pending;
  }

  // Until the phone's clientchallenge has taken the answer cell and waits on it.
  bool wait_until_the_device_waits() {
    return qbtest::wait_until([&] {
      // The lock lives inside the polled lambda and is released between polls; holding it across
      // the wait would keep the host from changing the state. An exchange without its answer cell
      // means that clientchallenge has picked the cell up. If the exchange is already gone the
      // condition stays false and the wait runs out.
      auto state = h_.shared->pairing_session.lock();
      return state->phone && !state->phone->answer;
    });
  }

  platform::ManualSteadyClock clock_;
  qbtest::TempDir vdd_;
  qbtest::NvhttpHost h_;
  qbtest::IoThreads io_;
  const std::optional<Bytes> parent_ = qbtest::cert_of(qbtest::test_identity(1));
};

TEST_F(Pairing, native_app_is_let_in_from_a_trusted_device) {
  PairingClient client{qbtest::test_identity(2), "newphone"};
  const auto replies = run_native(client, [&] {
    const auto pending = wait_for_pending();
    // A failed ASSERT leaves just this callback. The request then gets no answer, the run stops at
    // two replies and the size check after it fails too.
    ASSERT_TRUE(pending);
    const std::string listed = qbtest::xml_text(h_.route(parent_, "/pending"));
    EXPECT_NE(listed.find("<waiting>1</waiting><uniqueid>newphone</uniqueid><devicename>Teléfono</devicename><code>" +
                          pending->code + "</code><from>192.168.1.50</from>"),
              std::string::npos)
        << listed;
    // The code the owner reads on the trusted device must equal the one the new device computes
    // for itself, otherwise comparing them would mean nothing.
    EXPECT_EQ(pending->code,
              comparison_code(h_.shared->identity.cert_der, client.me.cert_der, client.salt_hex));
    EXPECT_EQ(qbtest::xml_text(h_.route(parent_, "/decide?uniqueid=newphone&accept=1")),
              "<root status_code=\"200\"><decided>1</decided></root>");
  });
  // Must come before the indexed checks, because a run that stopped early has no replies[3].
  ASSERT_EQ(replies.size(), 4u) << replies.back();
  EXPECT_NE(replies[0].find("<paired>1</paired><plaincert>"), std::string::npos);
  EXPECT_NE(replies[0].find("<QbRebound>0</QbRebound>"), std::string::npos);
  EXPECT_EQ(replies[3], "<root status_code=\"200\"><paired>1</paired></root>");
  EXPECT_TRUE(is_client_paired(*h_.shared, "newphone"));
  // Paired is what the certificate says; over plain HTTP the uniqueid alone says nothing.
  EXPECT_EQ(h_.route(std::nullopt, "/pair?uniqueid=newphone&phrase=pairchallenge").xml()->body, "<paired>0</paired>");
  EXPECT_EQ(h_.route(qbtest::cert_of(client.me), "/pair?uniqueid=newphone&phrase=pairchallenge").xml()->body,
            "<paired>1</paired>");
  // The screen size reached the virtual display only now that the device is paired.
  EXPECT_EQ(read_virtual_display_resolutions(), (std::vector<Resolution>{{2400, 1080}}));
}

TEST_F(Pairing, the_owner_saying_no_ends_the_exchange) {
  PairingClient client{qbtest::test_identity(2), "newphone"};
  const auto replies = run_native(client, [&] {
    // Waiting for the device first makes the refusal land on a request that is already held open.
    // The test after this one covers the other order.
    ASSERT_TRUE(wait_for_pending());
    ASSERT_TRUE(wait_until_the_device_waits());
    EXPECT_EQ(qbtest::status_of(h_.route(parent_, "/decide?uniqueid=newphone&accept=0")), 200);
  });
  // The run ends at the 403, so the later phases are not sent.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "<root status_code=\"403\" status_message=\"The person said no\"><paired>0</paired></root>");
  EXPECT_FALSE(is_client_paired(*h_.shared, "newphone"));
  EXPECT_TRUE(read_virtual_display_resolutions().empty());
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientchallenge())), 400) << "the state is gone";
}

// The owner may say no before the device's clientchallenge arrives. The slot is free at once, and that
// clientchallenge is still told no, once and only from the address that opened the exchange; nothing
// of the exchange can be carried on.
TEST_F(Pairing, a_no_that_comes_before_the_clientchallenge_still_reaches_the_device) {
  PairingClient client{qbtest::test_identity(2), "newphone"};
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(true, "&quorbid=phone-key-0001"))), 200);
  client.use_pin(comparison_code(h_.shared->identity.cert_der, client.me.cert_der, client.salt_hex));
  ASSERT_TRUE(wait_for_pending());
  EXPECT_EQ(qbtest::status_of(h_.route(parent_, "/decide?uniqueid=newphone&accept=0")), 200);
  EXPECT_FALSE(pending_pairing(*h_.shared));
  EXPECT_FALSE(h_.shared->pairing_session.lock()->phone) << "the slot is free at once";

  // The foreign address asks first on purpose: the opener still gets its 403 afterwards, so the
  // stored refusal was not used up by someone else's request.
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.clientchallenge(), "192.168.1.99")),
            "<root status_code=\"400\" status_message=\"No pairing session for this uniqueid\"><paired>0</paired></root>")
      << "another address learns nothing";
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.clientchallenge())),
            "<root status_code=\"403\" status_message=\"The person said no\"><paired>0</paired></root>");
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientchallenge())), 400) << "told once";
  // 96 hex digits are 48 bytes, which is 32 to skip plus a 16-byte challenge, so the client helper
  // can build a well-formed step without a real reply from the host.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.serverchallengeresp(std::string(96, 'A')))), 400);
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientpairingsecret())), 400);
  EXPECT_FALSE(is_client_paired(*h_.shared, "newphone"));

  // Turned down, the address starts no phone pairing for a while.
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.getservercert(true))),
            "<root status_code=\"403\" status_message=\"The owner turned this device down; try again later\">"
            "<paired>0</paired></root>");

  // Once the next device holds the slot, a refused one's late step finds nothing.
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(true), "192.168.1.53")), 200);
  ASSERT_TRUE(wait_for_pending());
  EXPECT_EQ(qbtest::status_of(h_.route(parent_, "/decide?uniqueid=newphone&accept=0")), 200);
  PairingClient next{qbtest::test_identity(3), "otherphone"};
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, next.getservercert(true), "192.168.1.51")), 200);
  // The answer is 400 here and not the 403 from before, as the remembered refusal gave way when
  // the other device took the slot. The check below shows that the late step left that device's
  // entry alone.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientchallenge(), "192.168.1.53")), 400);
  EXPECT_EQ(pending_pairing(*h_.shared)->id, "otherphone");
}

// Nobody may skip the owner: neither a second clientchallenge while the first one waits, nor the
// phase requests that follow it.
TEST_F(Pairing, approval_cannot_be_skipped) {
  PairingClient client{qbtest::test_identity(2), "intruder"};
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(true))), 200);
  client.use_pin(comparison_code(h_.shared->identity.cert_der, client.me.cert_der, client.salt_hex));
  // Before any clientchallenge: the phases are refused.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.serverchallengeresp(std::string(96, 'A')))), 409);
  auto waiting = qbtest::start_route(io_, h_, std::nullopt, client.clientchallenge());
  ASSERT_TRUE(wait_for_pending());
  // Without this wait the second clientchallenge could arrive before the first and become the one
  // that is held open.
  ASSERT_TRUE(wait_until_the_device_waits());
  const auto second = h_.route(std::nullopt, client.clientchallenge());
  EXPECT_EQ(qbtest::xml_text(second),
            "<root status_code=\"409\" status_message=\"Waiting for the owner to let this device in\"><paired>0</paired></root>");
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientpairingsecret())), 409);
  // Nobody answers: the wait ends, the device is not let in, and the slot is free again.
  const auto first = waiting.get();
  EXPECT_EQ(qbtest::xml_text(first),
            "<root status_code=\"408\" status_message=\"Nobody answered in time\"><paired>0</paired></root>");
  EXPECT_FALSE(pending_pairing(*h_.shared));
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientchallenge())), 400);
  EXPECT_FALSE(is_client_paired(*h_.shared, "intruder"));
}

TEST_F(Pairing, an_abandoned_approval_wait_drops_the_exchange) {
  PairingClient client{qbtest::test_identity(2), "leaver"};
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(true))), 200);
  client.use_pin(comparison_code(h_.shared->identity.cert_der, client.me.cert_der, client.salt_hex));
  // The request is spawned by hand here, because the test needs a cancellation slot bound to it in
  // order to end it from outside.
  boost::asio::cancellation_signal cancel;
  auto request = parse_http_request("GET " + client.clientchallenge() + " HTTP/1.1");
  // Must be the address that opened the exchange, or the step would be refused at once and there
  // would be no wait to cancel.
  request->client_ip = boost::asio::ip::make_address("192.168.1.50");
  auto done = boost::asio::co_spawn(io_.io(), route_nvhttp_request(std::nullopt, h_.shared, *request, h_.options),
                                    boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(wait_for_pending());
  // The pending entry has existed since getservercert, so seeing it does not prove that the
  // coroutine has reached its wait; the pause gives it time to get there.
  std::this_thread::sleep_for(20ms);
  // Emitted on the io context that runs the coroutine and not from the test thread, because
  // cancellation_signal has no locking of its own.
  boost::asio::post(io_.io(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // One second is shorter than the two of approval_wait, so being ready by now means the
  // cancellation ended the wait and not the timeout.
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready) << "the wait ends when its request goes away";
  EXPECT_FALSE(pending_pairing(*h_.shared));
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.clientpairingsecret())), 400);
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(true))), 200) << "a new exchange may start";
}

// The device key travels in the clear, so it proves nothing: a new certificate with a paired device's
// key waits like any other, and whoever lets it in is told which device it claims to replace. A plain
// yes lets it in beside that device; only "replace=1" puts it in its place.
TEST_F(Pairing, a_device_key_from_home_waits_for_the_owner_who_is_told_what_it_replaces) {
  struct Case {
    std::string_view answer;
    bool as_new;
  };
  // Leaving the parameter out and sending "replace=0" must act alike, with both devices kept. The
  // replacing case runs last, so its Reinstalled event cannot turn up in a round that expects
  // none.
  for (const Case& c : {Case{"", true}, Case{"&replace=0", true}, Case{"&replace=1", false}}) {
    const bool as_new = c.as_new;
    SCOPED_TRACE(std::string("accept=1") + std::string(c.answer));
    // Carries the same device key that run_native sends as quorbid but another certificate than
    // the client, which is what makes the new device look like a reinstalled one.
    h_.pair("old-phone", qbtest::test_identity(3), /*trusted=*/true, "phone-key-0001", "Móvil de Ana");
    PairingClient client{qbtest::test_identity(2), "reinstalled"};
    const auto replies = run_native(client, [&] {
      const auto pending = wait_for_pending();
      ASSERT_TRUE(pending);
      EXPECT_EQ(pending->replaces, "Móvil de Ana");
      EXPECT_NE(qbtest::xml_text(h_.route(parent_, "/pending")).find("<replaces>Móvil de Ana</replaces>"),
                std::string::npos);
      EXPECT_EQ(qbtest::status_of(h_.route(parent_, "/decide?uniqueid=reinstalled&accept=1" + std::string(c.answer))),
                200);
    });
    ASSERT_EQ(replies.size(), 4u) << replies.back();
    EXPECT_NE(replies[0].find("<QbRebound>0</QbRebound>"), std::string::npos);
    EXPECT_EQ(replies[3], "<root status_code=\"200\"><paired>1</paired></root>");
    bool reinstalled_event = false;
    for (auto& e : h_.events()) reinstalled_event |= std::holds_alternative<host_event::Reinstalled>(e);
    // Held to the end of the round and released there, before the next round pairs and routes
    // again.
    auto clients = h_.shared->paired_clients.lock();
    ASSERT_TRUE(clients->by_unique_id.contains("reinstalled"));
    EXPECT_EQ(clients->by_unique_id.contains("old-phone"), as_new);
    // The old device was trusted. With "replace=1" the newcomer takes over that right; let in
    // beside it, the newcomer starts without.
    EXPECT_EQ(clients->by_unique_id.at("reinstalled").trusted, !as_new) << "the rights move only when it replaces";
    EXPECT_EQ(reinstalled_event, !as_new);
    // Lets the next round begin with this uniqueid unpaired.
    clients->by_unique_id.erase("reinstalled");
  }
}

// A pairing step is the opener's alone: the same uniqueid from another address, or over TLS with another
// certificate, is refused and leaves the exchange as it was.
TEST_F(Pairing, a_step_from_anyone_but_the_opener_is_refused_and_changes_nothing) {
  PairingClient client{qbtest::test_identity(2), "target"};
  auto first = qbtest::start_route(io_, h_, std::nullopt, client.getservercert(false));
  std::optional<PinRequest> asked = wait_for_pin_request();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(std::move(*asked->reply).send("1234"));
  ASSERT_EQ(qbtest::status_of(first.get()), 200);
  client.use_pin("1234");
  const auto challenge_reply = h_.route(std::nullopt, client.clientchallenge());
  ASSERT_EQ(qbtest::status_of(challenge_reply), 200);
  const auto challenge = qbtest::xml_text(challenge_reply);
  // Makes a request that differs from the opener in one respect. Without a certificate it comes
  // from another address; with one it comes from the opener's address but over TLS as another
  // identity.
  const auto foreign = [&](const std::string& target, const std::optional<std::vector<std::uint8_t>>& tls) {
    auto request = parse_http_request("GET " + target + " HTTP/1.1");
    request->client_ip = boost::asio::ip::make_address(tls ? "192.168.1.50" : "192.168.1.77");
    request->tls_certificate = tls;
    boost::asio::io_context io;
    auto reply = boost::asio::co_spawn(io, route_nvhttp_request(std::nullopt, h_.shared, *request, h_.options),
                                       boost::asio::use_future);
    // Runs the coroutine to its end on this thread, so get() below does not block.
    io.run();
    return qbtest::xml_text(reply.get());
  };
  for (const auto& tls : {std::optional<std::vector<std::uint8_t>>(), qbtest::cert_of(qbtest::test_identity(3))}) {
    // The "00" payloads are junk, yet the reply is the one for an unknown session, so the caller
    // is checked before the payload.
    for (const std::string& step : {client.clientchallenge(), std::string("/pair?uniqueid=target&serverchallengeresp=00"),
                                    std::string("/pair?uniqueid=target&clientpairingsecret=00")}) {
      EXPECT_EQ(foreign(step, tls),
                "<root status_code=\"400\" status_message=\"No pairing session for this uniqueid\"><paired>0</paired></root>");
    }
  }
  // Goes on with the challenge received before the foreign requests. Had one of them replaced the
  // key or the challenge, the final step would not report paired.
  const auto secret = h_.route(std::nullopt, client.serverchallengeresp(text_between(challenge, "challengeresponse")));
  ASSERT_EQ(qbtest::status_of(secret), 200);
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.clientpairingsecret())),
            "<root status_code=\"200\"><paired>1</paired></root>");
}

TEST_F(Pairing, a_relayed_caller_never_counts_as_home) {
  h_.pair("old-phone", qbtest::test_identity(3), false, "phone-key-0001");
  PairingClient client{qbtest::test_identity(2), "relayed"};
  auto request = parse_http_request("GET " + client.getservercert(true, "&quorbid=phone-key-0001") + " HTTP/1.1");
  // This is the address the other tests' local requests show, so the relayed flag is what sets
  // this caller apart.
  request->client_ip = boost::asio::ip::make_address("192.168.1.50");
  request->relayed = true;
  boost::asio::io_context io;
  auto reply = boost::asio::co_spawn(io, route_nvhttp_request(std::nullopt, h_.shared, *request, h_.options),
                                     boost::asio::use_future);
  io.run();
  EXPECT_NE(qbtest::xml_text(reply.get()).find("<QbRebound>0</QbRebound>"), std::string::npos);
  // A matching device key does not spare the request from the owner's decision: an entry is
  // waiting although old-phone is already paired with that key.
  EXPECT_TRUE(pending_pairing(*h_.shared)) << "the owner must let it in";
}

TEST_F(Pairing, classic_pin_pairing_and_its_refusals) {
  PairingClient client{qbtest::test_identity(2), "moonphone"};
  // Started in the background because the classic getservercert holds its reply until the PIN
  // arrives.
  auto first = qbtest::start_route(io_, h_, std::nullopt, client.getservercert(false));
  // The page's part: the PIN request arrives and the owner types the PIN.
  std::optional<PinRequest> asked = wait_for_pin_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->uniqueid, "moonphone");
  EXPECT_EQ(asked->device_name, "Teléfono");
  EXPECT_EQ(asked->from, "192.168.1.50") << "the prompt shows where the request comes from";
  // Another client meanwhile is refused, and so is the same client again.
  PairingClient other{qbtest::test_identity(3), "second"};
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, other.getservercert(false))),
            "<root status_code=\"409\" status_message=\"Another client is pairing right now\"><paired>0</paired></root>");
  // The repeat does not disturb the prompt that is already open: the PIN sent below still
  // completes the first request.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, client.getservercert(false))), 409);
  // The surrounding spaces must be stripped before the key is derived. The client uses plain
  // "1234", so an untrimmed PIN would give the host another key and the last step would fail.
  ASSERT_TRUE(std::move(*asked->reply).send(" 1234 "));
  ASSERT_EQ(qbtest::status_of(first.get()), 200);
  client.use_pin("1234");
  const auto challenge = qbtest::xml_text(h_.route(std::nullopt, client.clientchallenge()));
  const auto secret = qbtest::xml_text(h_.route(std::nullopt, client.serverchallengeresp(text_between(challenge, "challengeresponse"))));
  // 544 hex digits are 272 bytes, which fits a 16-byte secret followed by a 256-byte signature,
  // the same layout clientpairingsecret uses in the other direction.
  EXPECT_EQ(text_between(secret, "pairingsecret").size(), 544u);
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.clientpairingsecret())),
            "<root status_code=\"200\"><paired>1</paired></root>");
  EXPECT_TRUE(is_client_paired(*h_.shared, "moonphone"));
  // Over HTTPS with the paired certificate "/pair" answers at once.
  EXPECT_EQ(h_.route(qbtest::cert_of(client.me), "/pair?uniqueid=moonphone&phrase=getservercert").xml()->body,
            "<paired>1</paired>");
}

TEST_F(Pairing, a_wrong_pin_fails_at_the_client_secret) {
  PairingClient client{qbtest::test_identity(2), "wrongpin"};
  auto first = qbtest::start_route(io_, h_, std::nullopt, client.getservercert(false));
  std::optional<PinRequest> asked = wait_for_pin_request();
  ASSERT_TRUE(asked);
  std::move(*asked->reply).send("1234");
  ASSERT_EQ(qbtest::status_of(first.get()), 200);
  // Gives the client a different key from the host's.
  client.use_pin("4321");
  const auto challenge = qbtest::xml_text(h_.route(std::nullopt, client.clientchallenge()));
  // Still 200: ECB has no integrity check, so decrypting with the wrong key just yields 32 other
  // bytes. The mismatch shows when the revealed secret lets the host compare hashes in the last
  // step.
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, client.serverchallengeresp(text_between(challenge, "challengeresponse")))), 200);
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.clientpairingsecret())),
            "<root status_code=\"401\" status_message=\"Incorrect PIN\"><paired>0</paired></root>");
  EXPECT_FALSE(is_client_paired(*h_.shared, "wrongpin"));
}

TEST_F(Pairing, preamble_and_state_rules) {
  struct Case {
    const char* target;
    const char* reply;
  };
  // The uniqueid is checked before the phrase and the other parameters. "%01x" decodes to a
  // control character followed by "x", which is not accepted in an id. Asking for pairchallenge
  // needs no session and answers 200 with paired 0.
  const Case cases[] = {
      {"/pair", "<root status_code=\"400\" status_message=\"Missing uniqueid\"><paired>0</paired></root>"},
      {"/pair?uniqueid=%01x", "<root status_code=\"400\" status_message=\"Invalid uniqueid\"><paired>0</paired></root>"},
      {"/pair?uniqueid=a&phrase=getservercert&salt=00",
       "<root status_code=\"400\" status_message=\"Missing salt or clientcert\"><paired>0</paired></root>"},
      {"/pair?uniqueid=a&clientpairingsecret=00",
       "<root status_code=\"400\" status_message=\"No pairing session for this uniqueid\"><paired>0</paired></root>"},
      {"/pair?uniqueid=a&phrase=pairchallenge", "<root status_code=\"200\"><paired>0</paired></root>"},
  };
  for (const Case& c : cases) EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, c.target)), c.reply) << c.target;
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, "/pair?uniqueid=" + std::string(129, 'u'))), 400);

  // A classic client that never gets a PIN: 503 while nobody can take PIN requests.
  h_.pin_requests.reset();
  PairingClient client{qbtest::test_identity(2), "nobody"};
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, client.getservercert(false))),
            "<root status_code=\"503\" status_message=\"No one can enter the PIN on this host\"><paired>0</paired></root>");
  // A 15-byte salt is refused once the code step is done; the state is dropped.
  PairingClient short_salt{qbtest::test_identity(2), "shortsalt"};
  short_salt.salt_hex = encode_hex_upper(random_bytes(15));
  EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, short_salt.getservercert(true))),
            "<root status_code=\"400\" status_message=\"Invalid pairing request\"><paired>0</paired></root>");
  EXPECT_FALSE(pending_pairing(*h_.shared));
  // A state is replaced once it is 120 s old.
  PairingClient a{qbtest::test_identity(2), "first"};
  PairingClient b{qbtest::test_identity(3), "later"};
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, a.getservercert(true))), 200);
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, b.getservercert(true))), 409);
  // Moves to exactly 120 seconds, so the limit is inclusive: just before, the same request got 409
  // because the first exchange was still fresh.
  clock_.advance(120s);
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, b.getservercert(true))), 200);
  const auto pending = pending_pairing(*h_.shared);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, "later") << "the stale device's pending entry went with its state";
}

TEST_F(Pairing, device_names_are_cleaned) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  // Names are trimmed, runs of blanks and control characters shrink to one space, and an empty
  // result becomes "client". The length is cut to 48 after trimming: 47 letters plus " xyz" is 51
  // characters, and the cut leaves the space at the end. The literal is split after "\x01" because
  // the compiler would otherwise read the "de" as more hex digits.
  const Case cases[] = {
      {"", "client"},
      {" \t ", "client"},
      {"  Móvil\t\x01" "de  Ana ", "Móvil de Ana"},
      {std::string(60, 'n'), std::string(48, 'n')},
      {std::string(47, 'n') + " xyz", std::string(47, 'n') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_device_name(c.raw), c.clean) << c.raw;
}

// What an unauthenticated caller sends is checked before the owner sees a prompt or the slot is taken.
TEST_F(Pairing, junk_salt_or_certificate_reaches_neither_the_owner_nor_the_slot) {
  PairingClient good{qbtest::test_identity(2), "moonphone"};
  const std::string cert_hex =
      encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(good.me.cert_pem.data()), good.me.cert_pem.size()));
  const std::string not_a_cert_hex = encode_hex_upper(random_bytes(64));
  struct Case {
    std::string salt;
    std::string clientcert;
    const char* message;
  };
  // Salts of 15 and 17 bytes sit on either side of the required 16. The last case is valid hex
  // that does not parse as a certificate, and it gets its own message.
  const Case cases[] = {
      {"zz", cert_hex, "Invalid pairing request"},
      {encode_hex_upper(random_bytes(15)), cert_hex, "Invalid pairing request"},
      {encode_hex_upper(random_bytes(17)), cert_hex, "Invalid pairing request"},
      {good.salt_hex, "nothex", "Invalid pairing request"},
      {good.salt_hex, not_a_cert_hex, "Invalid client certificate"},
  };
  for (const Case& c : cases) {
    // Both flows must refuse up front. A classic request that got past the check would hold its
    // reply until a PIN came or the wait ran out.
    for (const char* native : {"", "&quorblend=1"}) {
      const std::string target = "/pair?uniqueid=junk&devicename=Intruso&phrase=getservercert&salt=" + c.salt +
                                 "&clientcert=" + c.clientcert + native;
      EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, target)),
                "<root status_code=\"400\" status_message=\"" + std::string(c.message) + "\"><paired>0</paired></root>")
          << c.salt << " " << native;
      // Together these three checks cover the PIN prompt, the list of waiting devices and the slot
      // itself.
      EXPECT_FALSE(h_.pin_requests->try_receive()) << "the owner was asked";
      EXPECT_FALSE(pending_pairing(*h_.shared));
      EXPECT_TRUE(std::holds_alternative<PairingState::Empty>(h_.shared->pairing_session.lock()->value));
    }
  }
  // A screen size that is not two whole numbers is refused by name, not dropped.
  for (const char* native : {"&x-qb-native=2400", "&x-qb-native=%2B2400x1080", "&x-qb-native=2400x-1080",
                             "&x-qb-native=2400x4294967296", "&x-qb-native=x1080"}) {
    EXPECT_EQ(qbtest::xml_text(h_.route(std::nullopt, good.getservercert(true, native))),
              "<root status_code=\"400\" status_message=\"Invalid pairing parameter x-qb-native\"><paired>0</paired></root>")
        << native;
    EXPECT_TRUE(std::holds_alternative<PairingState::Empty>(h_.shared->pairing_session.lock()->value));
  }
  // None of them counted against the address: a real client from it still pairs at once.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, good.getservercert(true))), 200);
}

TEST_F(Pairing, one_address_starts_a_few_pairings_a_minute) {
  // Opens an exchange and wipes it by hand. Ending it through a refusal would not do, because that
  // holds the address back and would hide the limit under test. The session and the pending entry
  // are separate state, so both are cleared.
  const auto start = [&](int i, const std::string& ip) {
    PairingClient c{qbtest::test_identity(2), "dev" + std::to_string(i)};
    const auto reply = h_.route(std::nullopt, c.getservercert(true), ip);
    // Each start ends at once, so the next finds the slot free.
    h_.shared->pairing_session.lock()->phone.reset();
    h_.shared->pending_pairing_slot.lock()->reset();
    return qbtest::status_of(reply);
  };
  // The manual clock stands still in this loop, so these starts all fall into one window. The
  // index just gives each device its own uniqueid.
  for (int i = 0; i < static_cast<int>(kPairingStartsPerWindow); ++i) EXPECT_EQ(start(i, "192.168.1.77"), 200) << i;
  EXPECT_EQ(start(10, "192.168.1.77"), 429);
  EXPECT_EQ(start(11, "192.168.1.78"), 200) << "another address is not held back";
  // Exactly one window length is enough for the address to start again.
  clock_.advance(kPairingStartWindow);
  EXPECT_EQ(start(12, "192.168.1.77"), 200) << "a minute later it may start again";
}

// A stranger's request dismissed on the page: it is answered as refused at once and the slot is free
// for the owner's own device.
TEST_F(Pairing, a_dismissed_prompt_refuses_the_request_and_frees_the_slot) {
  // The stranger and the owner's device below share this uniqueid and the same address, so a
  // leftover of the first request would get in the way of the second.
  PairingClient stranger{qbtest::test_identity(2), "0123456789ABCDEF"};
  std::string target = stranger.getservercert(false);
  // Swaps the encoded device name in the finished request; it decodes to the name expected below,
  // which a stranger is free to claim.
  target.replace(target.find("Tel%C3%A9fono"), std::string_view("Tel%C3%A9fono").size(), "M%C3%B3vil%20del%20due%C3%B1o");
  auto first = qbtest::start_route(io_, h_, std::nullopt, target);
  std::optional<PinRequest> asked = wait_for_pin_request();
  ASSERT_TRUE(asked && asked->reply);
  EXPECT_EQ(asked->device_name, "Móvil del dueño");
  ASSERT_TRUE(std::move(*asked->reply).send(std::string()));
  // Bounds the wait, so a request that is not answered fails the test here instead of blocking in
  // get().
  ASSERT_EQ(first.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(qbtest::xml_text(first.get()),
            "<root status_code=\"403\" status_message=\"The owner turned this pairing down\"><paired>0</paired></root>");
  EXPECT_TRUE(std::holds_alternative<PairingState::Empty>(h_.shared->pairing_session.lock()->value));
  PairingClient owner{qbtest::test_identity(3), "0123456789ABCDEF"};
  // Unlike a refusal in the native flow, the dismissal does not hold the address back.
  auto second = qbtest::start_route(io_, h_, std::nullopt, owner.getservercert(false));
  std::optional<PinRequest> next = wait_for_pin_request();
  ASSERT_TRUE(next && next->reply) << "the owner's device reached the prompt at once";
  ASSERT_TRUE(std::move(*next->reply).send("1234"));
  EXPECT_EQ(qbtest::status_of(second.get()), 200);
}

// A pairing step whose reply never reached its client ends the exchange at once; a refusal's lost
// reply sets nothing up and ends nobody's exchange.
TEST_F(Pairing, a_lost_reply_ends_the_exchange_it_set_up) {
  PairingClient client{qbtest::test_identity(2), "0123456789ABCDEF"};
  const std::string target = client.getservercert(true);
  ASSERT_EQ(qbtest::status_of(h_.route(std::nullopt, target)), 200);
  ASSERT_TRUE(pending_pairing(*h_.shared));
  const auto service_host = make_control_service_host(h_.shared, h_.options);
  const auto request = parse_http_request("GET " + target + " HTTP/1.1");
  ASSERT_TRUE(request);
  // A native getservercert counts as a request that waits for the owner; the clientpairingsecret
  // at the end of the test does not.
  EXPECT_TRUE(service_host->waits_for_owner(*request));
  // A 409 means that this request set nothing up, so losing its reply must leave the running
  // exchange alone.
  service_host->reply_not_delivered(*request, 409);
  EXPECT_TRUE(h_.shared->pairing_session.lock()->phone.has_value());
  // Only the caller that opened the exchange ends it.
  auto other = *request;
  other.client_ip = boost::asio::ip::make_address("192.168.1.51");
  service_host->reply_not_delivered(other, 200);
  EXPECT_TRUE(h_.shared->pairing_session.lock()->phone.has_value());
  // The same request and status as the lost reply before it, but with the opener's address; that
  // difference is what ends the exchange. The pending entry has to go with it, or the owner could
  // still decide on a device that has left.
  auto own = *request;
  own.client_ip = boost::asio::ip::make_address("192.168.1.50");
  service_host->reply_not_delivered(own, 200);
  EXPECT_FALSE(h_.shared->pairing_session.lock()->phone.has_value());
  EXPECT_FALSE(pending_pairing(*h_.shared));
  // The next device is not turned away.
  PairingClient next{qbtest::test_identity(3), "0123456789ABCDEF"};
  // Same address and uniqueid as the exchange just ended, so anything left over would turn this
  // into a 409.
  EXPECT_EQ(qbtest::status_of(h_.route(std::nullopt, next.getservercert(true))), 200);
  const auto phase = parse_http_request("GET " + next.clientpairingsecret() + " HTTP/1.1");
  EXPECT_FALSE(service_host->waits_for_owner(*phase));
}

// The owner's prompt lives only as long as the request that asked for it.
TEST_F(Pairing, the_prompt_is_withdrawn_when_the_waiting_request_ends) {
  PairingClient client{qbtest::test_identity(2), "gone"};
  auto first = qbtest::start_route(io_, h_, std::nullopt, client.getservercert(false));
  std::optional<PinRequest> asked = wait_for_pin_request();
  ASSERT_TRUE(asked && asked->reply);
  // The answer cell reports whether the request is still listening. It is read before and after
  // the timeout, to show that the request's end is what closes it.
  EXPECT_TRUE(asked->reply->receiver_alive());
  // The test keeps the prompt unanswered, so pin_wait runs out in real time and the request ends
  // with 408.
  ASSERT_EQ(first.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(qbtest::status_of(first.get()), 408);
  EXPECT_FALSE(asked->reply->receiver_alive()) << "the prompt's answer cell must close with the request";
  bool noted = false;
  // The timeout must also reach the owner's log: the event needs the TimedOut outcome and a log
  // line that names the device.
  for (const auto& e : h_.events()) {
    if (const auto* ended = std::get_if<host_event::PairingEnded>(&e)) {
      noted |= ended->outcome == host_event::PairingOutcome::TimedOut &&
               host_event_log_line(e).find("«Teléfono» dejó de esperar el PIN") != std::string::npos;
    }
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace quorblend::host
