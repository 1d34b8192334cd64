#include "platform/data_protection.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// These tests make and delete key items, so they run only in the throw-away
// keyring session of scripts/with-keyring, never in someone's real keyring.
bool in_throw_away_keyring()
{
    return QDir::homePath().contains(QStringLiteral("/vexmira-keyring."));
}

QString fresh_key_name()
{
    return QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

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
    gdbus.waitForFinished(10000);
    return QString::fromUtf8(gdbus.readAllStandardOutput());
}

// The key items of one key name, found in the Secret Service by our schema.
QStringList key_items(const QString& key_name)
{
    const QString found = secret_service_call(
        QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service.SearchItems"),
        {QStringLiteral("{'xdg:schema': 'org.vexmira.DataProtection', 'purpose': '%1'}")
             .arg(key_name)});
    QStringList items;
    for (const auto& match :
         QRegularExpression(QStringLiteral("'(/org/freedesktop/secrets/collection/[^']+)'"))
             .globalMatch(found))
        items << match.captured(1);
    return items;
}

class DataProtectionTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!in_throw_away_keyring())
            GTEST_SKIP() << "needs the throw-away keyring: run under scripts/with-keyring";
    }

    rg_data_protection protection{fresh_key_name()};
};

class DataProtectionRoundTrip : public DataProtectionTest,
                                public ::testing::WithParamInterface<QString> {};

TEST_P(DataProtectionRoundTrip, OpensWhatItSealed)
{
    const std::optional<QString> sealed = protection.protect(GetParam());
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(rg_data_protection::is_protected(*sealed));
    if (!GetParam().isEmpty())
        EXPECT_FALSE(sealed->contains(GetParam()));
    EXPECT_EQ(protection.unprotect(*sealed), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, DataProtectionRoundTrip,
                         ::testing::Values(QStringLiteral("secret"), QString(),
                                           QStringLiteral("密码 with blanks "),
                                           QStringLiteral("protected:v1:abc"),
                                           QString(4000, u'x')));

TEST_F(DataProtectionTest, FormIsPrefixAndBase64OfNonceAndCipherText)
{
    const std::optional<QString> sealed = protection.protect(QStringLiteral("abc"));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sealed->startsWith(QStringLiteral("protected:v1:")));
    const auto decoded = QByteArray::fromBase64Encoding(sealed->mid(13).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.decoded.size(), 24 + 16 + 3);
}

TEST_F(DataProtectionTest, EverySealHasAFreshNonce)
{
    const std::optional<QString> first = protection.protect(QStringLiteral("same"));
    const std::optional<QString> second = protection.protect(QStringLiteral("same"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->mid(13, 32), second->mid(13, 32));
    EXPECT_EQ(protection.unprotect(*second), QStringLiteral("same"));
}

TEST_F(DataProtectionTest, KeyIsKeptInTheSecretServiceAndOnlyThere)
{
    const QString key_name = fresh_key_name();
    const rg_data_protection first(key_name);
    EXPECT_TRUE(key_items(key_name).isEmpty());
    const std::optional<QString> sealed = first.protect(QStringLiteral("pw"));
    ASSERT_TRUE(sealed);
    const QStringList items = key_items(key_name);
    ASSERT_EQ(items.size(), 1);

    EXPECT_EQ(rg_data_protection(key_name).unprotect(*sealed), QStringLiteral("pw"));

    secret_service_call(items.front(), QStringLiteral("org.freedesktop.Secret.Item.Delete"));
    ASSERT_TRUE(key_items(key_name).isEmpty());
    EXPECT_EQ(first.unprotect(*sealed), QString());
    EXPECT_TRUE(key_items(key_name).isEmpty()) << "opening must not make a key";
}

TEST_F(DataProtectionTest, TextSealedUnderAnotherKeyGivesEmpty)
{
    const std::optional<QString> foreign =
        rg_data_protection(fresh_key_name()).protect(QStringLiteral("pw"));
    ASSERT_TRUE(foreign);
    ASSERT_TRUE(protection.protect(QStringLiteral("own key made")));
    EXPECT_EQ(protection.unprotect(*foreign), QString());
}

TEST_F(DataProtectionTest, DamagedTextsGiveEmpty)
{
    const std::optional<QString> sealed = protection.protect(QStringLiteral("password"));
    ASSERT_TRUE(sealed);
    QString flipped = *sealed;
    flipped[20] = flipped[20] == u'A' ? u'B' : u'A';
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
        EXPECT_EQ(protection.unprotect(text), QString()) << text.toStdString();
}

TEST(DataProtectionForm, IsProtectedLooksAtThePrefixOnly)
{
    EXPECT_TRUE(rg_data_protection::is_protected(QStringLiteral("protected:v1:")));
    EXPECT_FALSE(rg_data_protection::is_protected(QStringLiteral("Protected:v1:abc")));
    EXPECT_FALSE(rg_data_protection::is_protected(QStringLiteral(" protected:v1:abc")));
    EXPECT_FALSE(rg_data_protection::is_protected(QString()));
}

} // namespace
