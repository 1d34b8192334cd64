#pragma once

#include <QString>

#include <functional>
#include <optional>

class QObject;

// Texts protected for the operating-system user: sealed with a random key of
// this user's own, which lives in the Secret Service and is made the first
// time something is sealed. There is no fallback key: without a reachable,
// unlocked Secret Service nothing can be sealed or opened.
//
// The Secret Service may have to ask the operator first (make the default
// keyring, unlock it). The calls wait for that answer without holding the
// calling thread.
class rg_data_protection {
  public:
    // The most that one operation spends on a Secret Service that does not
    // answer, so that a missing or hung keyring daemon never hangs anything.
    static constexpr int default_timeout_ms = 3000;
    // How long an open prompt of the Secret Service is waited for.
    static constexpr int default_prompt_timeout_ms = 120000;
    static constexpr const char* default_key_name = "password-key";

    // key_name picks the user's key item; timeout_ms bounds each stretch of
    // an operation in which no prompt is open, prompt_timeout_ms each prompt.
    explicit rg_data_protection(QString key_name = QString::fromLatin1(default_key_name),
                                int timeout_ms = default_timeout_ms,
                                int prompt_timeout_ms = default_prompt_timeout_ms);

    // Whether the text has the protected form (it may still fail to open).
    static bool is_protected(const QString& text);

    // `done` gets the answer later on the thread of `receiver`, after any
    // prompt has been answered, and never once the receiver is gone (which
    // also ends the operation and its prompt).
    //
    // The protected form of plain, or nothing when it cannot be made.
    void protect_later(const QString& plain, QObject* receiver,
                       std::function<void(std::optional<QString>)> done) const;
    // The plain text, or the empty text when it cannot be opened: not
    // protected, damaged, sealed under another key, or no key to be had.
    void unprotect_later(const QString& protected_text, QObject* receiver,
                         std::function<void(QString)> done) const;

  private:
    QString key_name_;
    int timeout_ms_;
    int prompt_timeout_ms_;
};
