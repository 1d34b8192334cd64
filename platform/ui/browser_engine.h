#pragma once

#include "platform/http_client.h"
#include "platform/portal_ca.h"

#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QStackedLayout;
class QWebEngineCertificateError;
class QWebEnginePage;
class QWebEngineView;

// The login window's embedded browser: one web view in a host widget. The
// engine (its profile and helper processes) starts with the first view.
class rg_browser_view : public QWidget {
    Q_OBJECT
  public:
    // Qt's web view accepts zoom factors in this range and ignores others.
    static constexpr double min_zoom_factor = 0.25;
    static constexpr double max_zoom_factor = 5.0;

    explicit rg_browser_view(QWidget* parent = nullptr);
    ~rg_browser_view() override;

    // A factor above the range shows at the largest, a positive one below it
    // at the smallest; zero, negative or NaN show at 1. zoom_factor() gives
    // the factor the view really uses.
    void set_zoom_factor(float factor);
    float zoom_factor() const;

    void load_url(const QString& url);
    // Loads a page of the portal at `url`. The engine's cookies belong to one
    // portal origin at a time: when `url` names another origin than the last
    // portal page, of any view, every cookie of the engine is deleted first,
    // and the page loads once the engine has told each one gone.
    void load_portal_page(const QString& url);
    QString current_url() const;

    // The authorities of the PEM file `ca_file` are trusted for the host of
    // `portal_url`: a certificate error of that host is let through only when
    // the server's chain verifies against them alone and names the host.
    // Every other certificate error is refused, and the engine shows its
    // error page with no way on. Read at the call; applies to later loads.
    void set_portal_ca_file(const QString& portal_url, const QString& ca_file);

    // Runs in the main frame's main world; the result is not looked at.
    void run_script(const QString& script);
    // Every cookie the engine holds that a request to `url` would carry,
    // whatever page is shown, HttpOnly ones included, each as "name=value"
    // joined by "; ": in `text` those that may go over http, in `secure_text`
    // those marked Secure (only for an https url).
    rg_request_cookie cookie_for(const QUrl& url) const;
    QString user_agent() const;

  signals:
    void load_finished(bool ok);

  private:
    // The tests' way to engine_failed_ (tests/support/browser_test_helpers.h).
    friend struct rg_browser_view_test_seam;

    void show_engine_failure();
    bool trusted_through_portal_ca(const QWebEngineCertificateError& error) const;

    QStackedLayout* stack_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QLabel* failure_label_ = nullptr;
    // The engine could not start or its page process died abnormally; the
    // view then shows a message instead of the page.
    bool engine_failed_ = false;
    QString portal_host_;
    rg_portal_ca portal_ca_;
    // A portal page waiting for the engine's cookies to be deleted.
    QString pending_url_;
    QMetaObject::Connection cookies_removed_;
    static constexpr int cookie_deletion_limit_ms = 10000;
    // Kept for a view without an engine, so that it reads back what it was given.
    double zoom_ = 1.0;
};

// Ends the engine: destroys every web view still alive, then the profile.
// Call once, after the application object is gone and before QApplication.
void shutdown_browser_engine();
