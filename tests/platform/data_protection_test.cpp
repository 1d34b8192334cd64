/*
 * Checks that rg_data_protection seals texts under a key held in the desktop's Secret Service and
 * opens them again, and that keyring prompts never block the calling thread. The first group talks
 * to a real but disposable keyring through gdbus and the blocking helpers, and skips itself
 * elsewhere. The second group starts a scripted service on its own bus, runs one PromptChild case
 * in a child process against it, then compares the calls the service recorded with the expected
 * ones. A prompt check therefore has two halves: the child judges answers and timing, the parent
 * judges the traffic on the bus.
 */
#include "platform/data_protection.h"
#include "tests/support/hang_guard.h"

#include "tests/support/keyring_waits.h"
#include "tests/support/scripted_secret_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

namespace {

// These tests make and delete key items, so they run only in the throw-away
// keyring session of scripts/with-keyring, never in someone's real keyring.
bool in_throw_away_keyring()
{
    // The home directory is the only sign looked at, so the directory name made by the script and
    // this fragment have to stay in step; otherwise the keyring tests skip instead of failing.
    return QDir::homePath().contains(QStringLiteral("/vexmira-keyring."));
}

// A new UUID per call keeps tests from finding one another's key items, even when they share a
// keyring session or an earlier run left items behind.
QString fresh_key_name()
{
    return QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Goes through the gdbus tool rather than the code under test, so the keyring is inspected
// independently. Gives the printed reply, or an empty string when the tool fails, as its error
// text goes to standard error and is not read.
QString secret_service_call(const QString& object_path, const QString& method,
                            const QStringList& arguments = {})
{
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                            QStringLiteral("--dest"), QStringLiteral("org.freedesktop.secrets"),
                            QStringLiteral("--object-path"), object_path,
                            QStringLiteral("--method"), method} +
                    arguments);
    // Blocks for up to 10 s; the process object is local, so a call still running after that is
    // killed when the function returns.
    gdbus.waitForFinished(10000);
    return QString::fromUtf8(gdbus.readAllStandardOutput());
}

// The key items of one key name, found in the Secret Service by our schema.
QStringList key_items(const QString& key_name)
{
    // SearchItems replies with two lists, the unlocked and the locked items; the pattern below
    // runs over the whole printed reply and so finds both.
    const QString found = secret_service_call(
        QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service.SearchItems"),
        {QStringLiteral("{'xdg:schema': 'org.vexmira.DataProtection', 'purpose': '%1'}")
             .arg(key_name)});
    // A failed call looks the same as no match: an empty list. A test that relies on emptiness
    // should also see a non-empty result for the same name at some point.
    QStringList items;
    for (const auto& match :
         QRegularExpression(QStringLiteral("'(/org/freedesktop/secrets/collection/[^']+)'"))
             .globalMatch(found))
        items << match.captured(1);
    return items;
}

// GoogleTest builds a new fixture object for every test, so each one gets its own key name and
// starts without a key.
class DataProtection : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp also keeps the test body from running. The member below is
        // constructed before this check, which is harmless only as long as constructing it leaves
        // the keyring alone.
        if (!in_throw_away_keyring())
            GTEST_SKIP() << "needs the throw-away keyring: run under scripts/with-keyring";
    }

    rg_data_protection protection{fresh_key_name()};
};

class DataProtectionRoundTrip : public DataProtection,
                                public ::testing::WithParamInterface<QString> {};

// The samples include text that already looks sealed: it must be sealed once more and come back
// with its prefix, not be passed through.
TEST_P(DataProtectionRoundTrip, OpensWhatItSealed)
{
    const std::optional<QString> sealed = vex_test::protect_and_wait(protection, GetParam());
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(rg_data_protection::is_protected(*sealed));
    // Every string contains the empty one, so the check for leaked plain text would fail for the
    // empty sample.
    if (!GetParam().isEmpty())
        EXPECT_FALSE(sealed->contains(GetParam()));
    EXPECT_EQ(vex_test::unprotect_and_wait(protection, *sealed), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, DataProtectionRoundTrip,
                         ::testing::Values(QStringLiteral("secret"), QString(),
                                           QStringLiteral("密码 with blanks "),
                                           QStringLiteral("protected:v1:abc"),
                                           QString(4000, u'x')));

// Pins the stored form, since texts saved earlier must stay readable. The prefix has 13
// characters; for "abc" the rest decodes to 24 bytes of nonce, 16 bytes that sealing adds, and the
// 3 bytes of text, 43 in all.
TEST_F(DataProtection, FormIsPrefixAndBase64OfNonceAndCipherText)
{
    const std::optional<QString> sealed =
        vex_test::protect_and_wait(protection, QStringLiteral("abc"));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sealed->startsWith(QStringLiteral("protected:v1:")));
    // Without the abort option Qt skips characters that are not base64, and a malformed text would
    // still count as decoded.
    const auto decoded = QByteArray::fromBase64Encoding(sealed->mid(13).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.decoded.size(), 24 + 16 + 3);
}

TEST_F(DataProtection, EverySealHasAFreshNonce)
{
    const std::optional<QString> first =
        vex_test::protect_and_wait(protection, QStringLiteral("same"));
    const std::optional<QString> second =
        vex_test::protect_and_wait(protection, QStringLiteral("same"));
    ASSERT_TRUE(first && second);
    // 32 base64 characters stand for exactly 24 bytes, so this compares the nonces alone and no
    // part of the cipher text.
    EXPECT_NE(first->mid(13, 32), second->mid(13, 32));
    EXPECT_EQ(vex_test::unprotect_and_wait(protection, *second), QStringLiteral("same"));
}

TEST_F(DataProtection, KeyIsKeptInTheSecretServiceAndOnlyThere)
{
    const QString key_name = fresh_key_name();
    const rg_data_protection first(key_name);
    // Constructing the object must not make a key; the first sealing does, as the single item
    // found below shows.
    EXPECT_TRUE(key_items(key_name).isEmpty());
    const std::optional<QString> sealed = vex_test::protect_and_wait(first, QStringLiteral("pw"));
    ASSERT_TRUE(sealed);
    const QStringList items = key_items(key_name);
    ASSERT_EQ(items.size(), 1);

    // A second object with the same name opens the text, so the key comes from the keyring and not
    // from the memory of the object that sealed.
    EXPECT_EQ(vex_test::unprotect_and_wait(rg_data_protection(key_name), *sealed),
              QStringLiteral("pw"));

    secret_service_call(items.front(), QStringLiteral("org.freedesktop.Secret.Item.Delete"));
    ASSERT_TRUE(key_items(key_name).isEmpty());
    // The object that did the sealing fails too once the item is deleted, which shows that it
    // keeps no copy of the key.
    EXPECT_EQ(vex_test::unprotect_and_wait(first, *sealed), QString());
    EXPECT_TRUE(key_items(key_name).isEmpty()) << "opening must not make a key";
}

TEST_F(DataProtection, TextSealedUnderAnotherKeyGivesEmpty)
{
    const std::optional<QString> foreign =
        vex_test::protect_and_wait(rg_data_protection(fresh_key_name()), QStringLiteral("pw"));
    ASSERT_TRUE(foreign);
    // Makes sure this object has a key of its own, so that the empty result below comes from the
    // wrong key and not from having none.
    ASSERT_TRUE(vex_test::protect_and_wait(protection, QStringLiteral("own key made")));
    EXPECT_EQ(vex_test::unprotect_and_wait(protection, *foreign), QString());
}

TEST_F(DataProtection, DamagedTextsGiveEmpty)
{
    const std::optional<QString> sealed =
        vex_test::protect_and_wait(protection, QStringLiteral("password"));
    ASSERT_TRUE(sealed);
    QString flipped = *sealed;
    // Index 20 lies behind the 13-character prefix, within the nonce. Choosing between A and B
    // guarantees a changed character that is still valid base64, so the damage shows up in opening
    // and not in decoding.
    flipped[20] = flipped[20] == u'A' ? u'B' : u'A';
    // "password" has 8 bytes, so 48 bytes are sealed, or 64 base64 characters without padding.
    // Cutting 4 leaves valid base64 of 45 bytes. The run of 39 bytes is one short of the 24 + 16
    // that even an empty text takes. The last two entries lack the prefix.
    const QString damaged[] = {
        flipped,
        sealed->left(sealed->size() - 4),
        QStringLiteral("protected:v1:"),
        QStringLiteral("protected:v1:not base64!"),
        QStringLiteral("protected:v1:") + QString::fromLatin1(QByteArray(39, 'a').toBase64()),
        sealed->mid(13),
        QStringLiteral("password"),
    };
    for (const QString& text : damaged)
        EXPECT_EQ(vex_test::unprotect_and_wait(protection, text), QString()) << text.toStdString();
}

// Uses no fixture, as the check needs no keyring, and so runs everywhere. The bare prefix counts
// as protected here although opening it gives an empty text, as DamagedTextsGiveEmpty shows.
TEST(DataProtectionForm, IsProtectedLooksAtThePrefixOnly)
{
    EXPECT_TRUE(rg_data_protection::is_protected(QStringLiteral("protected:v1:")));
    EXPECT_FALSE(rg_data_protection::is_protected(QStringLiteral("Protected:v1:abc")));
    EXPECT_FALSE(rg_data_protection::is_protected(QStringLiteral(" protected:v1:abc")));
    EXPECT_FALSE(rg_data_protection::is_protected(QString()));
}

} // namespace

// The Secret Service's prompts, from a scripted service on a bus of the
// case's own. GLib keeps one session bus per process, so each case runs its
// calls in a child process of this binary.
namespace {

using vex_test::scripted_secret_service;

// Keeps "no answer came" apart from "answered without a value": answered tells whether the
// callback ran, and an empty optional with answered set means that the operation failed.
struct later_outcome {
    bool answered = false;
    std::optional<QString> value;
    qint64 after_ms = 0;
    int ticks = 0; // 50 ms timer shots while waiting: the thread's loop ran
};

// Has to stay well above the 4 s prompt delay used below, or those cases would give up before the
// scripted user answers.
constexpr int answer_wait_ms = vex_test::hang_guard_ms;
// A bound that no case lives to see: what ends an operation before it is
// another bound, or the service's answer.
constexpr int long_bound_ms = 20 * answer_wait_ms;

// Starts an operation and runs the event loop until its callback comes or the limit passes. A
// timeout is not reported here; callers must check answered before they trust the other fields.
later_outcome
wait_for(const std::function<void(QObject*, std::function<void(std::optional<QString>)>)>& start,
         int limit_ms = answer_wait_ms)
{
    later_outcome outcome;
    // Declared after outcome and therefore destroyed before it. When the wait times out, the
    // operation ends with its receiver, so a late answer does not write into a local that is gone.
    QObject receiver;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++outcome.ticks; });
    ticker.start(50);
    QElapsedTimer clock;
    clock.start();
    start(&receiver, [&](std::optional<QString> value) {
        outcome.answered = true;
        outcome.value = std::move(value);
        outcome.after_ms = clock.elapsed();
    });
    (void)QTest::qWaitFor([&] { return outcome.answered; }, limit_ms);
    return outcome;
}

later_outcome protect_later(const rg_data_protection& protection, const QString& plain)
{
    return wait_for([&](QObject* receiver, auto done) {
        protection.protect_later(plain, receiver, std::move(done));
    });
}

// Opening reports failure as an empty string, not as an empty optional. After wrapping, value is
// set whenever answered is, and a failed opening compares equal to QString().
later_outcome unprotect_later(const rg_data_protection& protection, const QString& sealed)
{
    return wait_for([&](QObject* receiver, auto done) {
        protection.unprotect_later(sealed, receiver,
                                   [done](QString plain) { done(std::move(plain)); });
    });
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but goes on.
void lock_keyring()
{
    ASSERT_TRUE(
        scripted_secret_service::lock_keyring_on(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")));
}

// A protected text of the right shape that no key opens.
const QString unopenable =
    QStringLiteral("protected:v1:") + QString::fromLatin1(QByteArray(48, '\x5a').toBase64());

// One scripted service together with what it must and must not have been asked. The child name has
// to match a PromptChild test exactly, so rename both together.
struct prompt_case {
    const char* child; // the case of PromptChild below
    scripted_secret_service::options service;
    QStringList calls_seen;
    QStringList calls_not_seen;
    int create_items = -1; // how many items the service was asked to make; -1: any
};

// GoogleTest finds this by argument lookup and names the case by it in messages; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const prompt_case& c, std::ostream* os)
{
    *os << c.child;
}

class SecretServicePrompts : public ::testing::TestWithParam<prompt_case> {};

TEST_P(SecretServicePrompts, AreWaitedForOnlyWhereAnsweredAndNeverBlockTheThread)
{
    const prompt_case& c = GetParam();
    // Started before the child, which gets the bus through environment(), and kept alive after it
    // so that the recorded calls can still be read.
    scripted_secret_service service(c.service);
    ASSERT_TRUE(service.started()) << service.error().toStdString();
    const vex_test::child_case_result child =
        vex_test::run_child_case(QStringLiteral("PromptChild.") + QString::fromLatin1(c.child),
                                 service.environment(), 90000);
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
    // A cancelled prompt is dismissed by libsecret a moment after the answer.
    (void)QTest::qWaitFor(
        [&] {
            // With no expected calls this holds at once and nothing is waited for. The result of
            // the wait is dropped because the loops below name the call that did not come.
            return std::all_of(c.calls_seen.begin(), c.calls_seen.end(),
                               [&](const QString& call) { return service.calls().contains(call); });
        },
        5000);
    // Taken after the wait and used for all the checks below, so they judge one and the same
    // record.
    const QStringList calls = service.calls();
    for (const QString& call : c.calls_seen)
        EXPECT_TRUE(calls.contains(call))
            << call.toStdString() << " in " << calls.join(u',').toStdString();
    for (const QString& call : c.calls_not_seen)
        EXPECT_FALSE(calls.contains(call))
            << call.toStdString() << " in " << calls.join(u',').toStdString();
    if (c.create_items >= 0)
        EXPECT_EQ(calls.count(QStringLiteral("CreateItem")), c.create_items);
}

// The delay is how long the scripted user takes to answer; the 4000 in the table belongs with the
// 4000 ms limits in the child tests and must change with them.
scripted_secret_service::options service(const char* keyring, const char* prompt, int delay_ms = 0)
{
    scripted_secret_service::options how;
    how.keyring = QString::fromLatin1(keyring);
    how.prompt = QString::fromLatin1(prompt);
    how.prompt_delay_ms = delay_ms;
    return how;
}

scripted_secret_service::options silent_service()
{
    scripted_secret_service::options how;
    how.silent = true;
    return how;
}

scripted_secret_service::options empty_bus()
{
    scripted_secret_service::options how;
    how.no_service = true;
    return how;
}

// Cases about unlocking start with an open keyring, so the child can seal a text without a prompt
// before it locks the keyring. The single CreateItem in the dismissed unlock is that first
// sealing; a second would mean a replacement key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretServicePrompts,
    ::testing::Values(prompt_case{"ProtectLaterWaitsForTheNewKeyringPrompt",
                                  service("none", "accept", 4000),
                                  {"CreateCollection", "Prompt create",
                                   "Completed create accepted"},
                                  {"Dismiss create"},
                                  -1},
                      prompt_case{"UnprotectLaterWaitsForTheUnlockPrompt",
                                  service("unlocked", "accept", 4000),
                                  {"Lock", "Prompt unlock", "Completed unlock accepted"},
                                  {},
                                  -1},
                      prompt_case{"ADismissedUnlockOpensNothingAndMakesNoNewKey",
                                  service("unlocked", "dismiss", 300),
                                  {"Prompt unlock", "Completed unlock dismissed"},
                                  {},
                                  1},
                      prompt_case{"ADismissedNewKeyringMakesNoKey",
                                  service("none", "dismiss", 300),
                                  {"Prompt create", "Completed create dismissed"},
                                  {},
                                  -1},
                      prompt_case{"AnUnansweredPromptEndsAtItsBoundAndIsTakenDown",
                                  service("none", "never"),
                                  {"Prompt create", "Dismiss create"},
                                  {},
                                  -1},
                      prompt_case{"AReceiverThatGoesEndsTheOperation",
                                  service("none", "never"),
                                  {"Prompt create", "Dismiss create"},
                                  {},
                                  -1},
                      prompt_case{"ASilentServiceKeepsTheShortBound", silent_service(), {}, {}, -1},
                      prompt_case{"NoServiceOnTheBusAnswersAtOnce", empty_bus(), {}, {}, -1}));

// The cases below run only as children of the ones above.
class PromptChild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // In a normal run of the whole binary these tests are listed too; they skip there, since
        // without the scripted bus they would reach whatever service the session has.
        if (!vex_test::in_child_case())
            GTEST_SKIP() << "run by SecretServicePrompts";
    }
};

TEST_F(PromptChild, ProtectLaterWaitsForTheNewKeyringPrompt)
{
    const rg_data_protection protection(fresh_key_name());
    const later_outcome sealed = protect_later(protection, QStringLiteral("pw 密码"));
    ASSERT_TRUE(sealed.answered);
    ASSERT_TRUE(sealed.value) << "no protected form";
    EXPECT_TRUE(rg_data_protection::is_protected(*sealed.value));
    // The answer came after the prompt's 4 s, beyond the 3 s of a silent service.
    EXPECT_GE(sealed.after_ms, 4000);
    // 4000 ms at 50 ms a shot makes 80 ticks. Asking for more than half, 40, leaves room for a
    // loaded machine, while a blocked thread would give next to none.
    EXPECT_GT(sealed.ticks, 4000 / 50 / 2);
    EXPECT_EQ(vex_test::unprotect_and_wait(protection, *sealed.value), QStringLiteral("pw 密码"));
}

TEST_F(PromptChild, UnprotectLaterWaitsForTheUnlockPrompt)
{
    const rg_data_protection protection(fresh_key_name());
    const std::optional<QString> sealed =
        vex_test::protect_and_wait(protection, QStringLiteral("密码!"));
    ASSERT_TRUE(sealed);
    // Locked only after sealing, so the key exists and opening has to raise the unlock prompt.
    lock_keyring();
    const later_outcome opened = unprotect_later(protection, *sealed);
    ASSERT_TRUE(opened.answered);
    EXPECT_EQ(opened.value, QStringLiteral("密码!"));
    EXPECT_GE(opened.after_ms, 4000);
    EXPECT_GT(opened.ticks, 4000 / 50 / 2);
}

TEST_F(PromptChild, ADismissedUnlockOpensNothingAndMakesNoNewKey)
{
    const rg_data_protection protection(fresh_key_name());
    const std::optional<QString> sealed =
        vex_test::protect_and_wait(protection, QStringLiteral("pw"));
    ASSERT_TRUE(sealed);
    lock_keyring();
    const later_outcome opened = unprotect_later(protection, *sealed);
    ASSERT_TRUE(opened.answered);
    // An optional holding an empty string, not an empty optional: the opening was answered and
    // gave nothing. The sealing below reports its failure the other way, without a value.
    EXPECT_EQ(opened.value, QString());
    // A key that is there but locked is not made anew: that would orphan
    // every password sealed under it.
    const later_outcome again = protect_later(protection, QStringLiteral("other"));
    ASSERT_TRUE(again.answered);
    EXPECT_FALSE(again.value);
}

TEST_F(PromptChild, ADismissedNewKeyringMakesNoKey)
{
    const later_outcome sealed = protect_later(rg_data_protection(fresh_key_name()), "pw");
    ASSERT_TRUE(sealed.answered);
    EXPECT_FALSE(sealed.value);
}

// The other bound is far beyond the wait for the answer: only the prompt's
// own bound can have ended it.
TEST_F(PromptChild, AnUnansweredPromptEndsAtItsBoundAndIsTakenDown)
{
    // The second argument bounds a service that does not reply, the third a prompt that nobody
    // answers. Here the third is the short one, 1500 ms.
    const later_outcome sealed = protect_later(
        rg_data_protection(fresh_key_name(), long_bound_ms, 1500), QStringLiteral("pw"));
    ASSERT_TRUE(sealed.answered);
    EXPECT_FALSE(sealed.value);
    EXPECT_GE(sealed.after_ms, 1500);
    // libsecret takes the prompt down on its own thread.
    EXPECT_TRUE(vex_test::wait_for_service_call(QStringLiteral("Dismiss create"), answer_wait_ms));
}

TEST_F(PromptChild, AReceiverThatGoesEndsTheOperation)
{
    bool answered = false;
    auto receiver = std::make_unique<QObject>();
    // The protection object is a temporary that dies at the end of this statement while the prompt
    // is still open, so a started operation must not depend on it; its life hangs on the receiver.
    rg_data_protection(fresh_key_name())
        .protect_later(QStringLiteral("pw"), receiver.get(),
                       [&](std::optional<QString>) { answered = true; });
    // The receiver may go only once the prompt is up; earlier there might be no prompt to take
    // down, and the case would not test what it is for.
    ASSERT_TRUE(vex_test::wait_for_service_call(QStringLiteral("Prompt create"), answer_wait_ms));
    receiver.reset();
    // Taken down once the receiver went; an answer could only come before.
    EXPECT_TRUE(vex_test::wait_for_service_call(QStringLiteral("Dismiss create"), answer_wait_ms));
    // Checked last, after the dismissal was seen, so that an answer sent on the way down would be
    // caught as well.
    EXPECT_FALSE(answered);
}

// Answered at all: the prompt's bound lies far beyond the wait for it.
TEST_F(PromptChild, ASilentServiceKeepsTheShortBound)
{
    // The bounds are the other way round from the unanswered prompt: 1000 ms for the silent
    // service, and a prompt bound that cannot be what ends the wait.
    const rg_data_protection protection(fresh_key_name(), 1000, long_bound_ms);
    const later_outcome sealed = protect_later(protection, QStringLiteral("pw"));
    ASSERT_TRUE(sealed.answered);
    EXPECT_FALSE(sealed.value);
    EXPECT_GE(sealed.after_ms, 1000);
    EXPECT_GT(sealed.ticks, 1000 / 50 / 2);
    // Nothing can be sealed while the service is silent, so a made-up text has to do. What counts
    // is that opening is answered within the wait too.
    const later_outcome opened = unprotect_later(protection, unopenable);
    ASSERT_TRUE(opened.answered);
    EXPECT_EQ(opened.value, QString());
}

// Answered at all: both bounds lie far beyond the wait for it.
TEST_F(PromptChild, NoServiceOnTheBusAnswersAtOnce)
{
    // With both bounds at 20 times the wait, an answer in time can only come from noticing that
    // nobody owns the service's name on the bus.
    const later_outcome sealed =
        protect_later(rg_data_protection(fresh_key_name(), long_bound_ms, long_bound_ms), "pw");
    ASSERT_TRUE(sealed.answered);
    EXPECT_FALSE(sealed.value);
}

} // namespace
