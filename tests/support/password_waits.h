#pragma once

#include "config/config_file.h"
#include "tests/support/keyring_waits.h"

#include <QObject>
#include <QString>
#include <QTest>

#include <optional>

namespace vex_test {

// What a page would be filled with, once the keyring has sealed a plain
// value or opened a protected one.
inline std::optional<QString> read_password_and_wait(const rg_PeiZhiWenJian2& config)
{
    QObject receiver;
    std::optional<QString> filled;
    bool answered = false;
    const bool asked = config.read_password_later(
        &receiver, [&](const QString& plain) { filled = plain; }, [&] { answered = true; });
    if (asked && !QTest::qWaitFor([&] { return answered; }, keyring_answer_wait_ms))
        return std::nullopt;
    return filled;
}

} // namespace vex_test
