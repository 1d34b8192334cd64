#pragma once

#include "platform/data_protection.h"

#include <QObject>
#include <QString>
#include <QTest>

#include <optional>

namespace vex_test {

// Far beyond any bound of the keyring calls, prompts included: only a call
// that never answers is given up on.
constexpr int keyring_answer_wait_ms = 5 * 60 * 1000;

// The keyring calls the product makes without waiting, waited for here.
// Each gives nothing when no answer came.

inline std::optional<QString> protect_and_wait(const rg_data_protection& protection,
                                               const QString& plain)
{
    QObject receiver;
    bool answered = false;
    std::optional<QString> sealed;
    protection.protect_later(plain, &receiver, [&](std::optional<QString> value) {
        sealed = std::move(value);
        answered = true;
    });
    (void)QTest::qWaitFor([&] { return answered; }, keyring_answer_wait_ms);
    return sealed;
}

inline std::optional<QString> unprotect_and_wait(const rg_data_protection& protection,
                                                 const QString& protected_text)
{
    QObject receiver;
    std::optional<QString> plain;
    protection.unprotect_later(protected_text, &receiver,
                               [&](QString value) { plain = std::move(value); });
    (void)QTest::qWaitFor([&] { return plain.has_value(); }, keyring_answer_wait_ms);
    return plain;
}

} // namespace vex_test
