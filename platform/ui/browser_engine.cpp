#include "platform/ui/browser_engine.h"

#include "platform/origin.h"
#include "platform/ui/log_category.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QList>
#include <QLocale>
#include <QMessageBox>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QShortcut>
#include <QSslCertificate>
#include <QTimer>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>
#include <utility>

namespace {

// Mirrors the engine's cookie store so that the cookies for a URL can be
// matched (domain, path, expiry, secure) without asking the engine.
class engine_cookie_jar : public QNetworkCookieJar {
  public:
    using QNetworkCookieJar::QNetworkCookieJar;

    void add(const QNetworkCookie& cookie) { insertCookie(as_jar_reads_it(cookie)); }
    void remove(const QNetworkCookie& cookie) { deleteCookie(as_jar_reads_it(cookie)); }
    bool empty() const { return allCookies().isEmpty(); }
    void clear() { setAllCookies({}); }

  private:
    // The engine names the domain of an IPv6 host with its brackets, as in
    // the URL ("[::1]"); QUrl::host(), which the jar matches against, has none.
    static QNetworkCookie as_jar_reads_it(QNetworkCookie cookie)
    {
        const QString domain = cookie.domain();
        if (domain.startsWith(u'[') && domain.endsWith(u']'))
            cookie.setDomain(domain.mid(1, domain.size() - 2));
        return cookie;
    }
};

// The page's origin names its dialogs, so that the operator sees who asks.
QString dialog_title(const QUrl& origin)
{
    return origin.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                           QUrl::RemoveFragment);
}

// Console messages are dropped: one could echo a script the program ran,
// and a quick-fill script carries the password.
//
// The page's dialogs are windows of the login window, never modal to the
// application. An alert does not wait for its box. A question (confirm,
// prompt, leave-page) must be answered before the engine goes on, so its box
// has an event loop of its own. One question at a time: another one while a
// box is open, or one once the view has gone, is answered "no" at once.
class engine_page : public QWebEnginePage {
  public:
    engine_page(QWebEngineProfile* profile, QWidget* host) : QWebEnginePage(profile), host_(host) {}

    bool in_dialog() const { return dialog_loop_ != nullptr; }

    // The host is going while a question is open: the question is dropped,
    // and the page deletes itself once the engine has its answer, since
    // deleting it now would pull it from under its own dialog call.
    void orphan()
    {
        host_ = nullptr;
        orphaned_ = true;
        if (dialog_)
            dialog_->reject();
        if (dialog_loop_)
            dialog_loop_->quit();
    }

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override
    {
    }

    void javaScriptAlert(const QUrl& origin, const QString& message) override
    {
        // One box at a time: a page that alerts in a loop cannot pile them up.
        if (!host_ || alert_box_)
            return;
        auto* box = new QMessageBox(QMessageBox::Information, dialog_title(origin), message,
                                    QMessageBox::Ok, host_->window());
        box->setObjectName(QStringLiteral("page_dialog"));
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_box_ = box;
        box->show();
    }

    bool javaScriptConfirm(const QUrl& origin, const QString& message) override
    {
        return ask(origin, message, nullptr, nullptr);
    }

    bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_value,
                          QString* result) override
    {
        return ask(origin, message, &default_value, result);
    }

  private:
    bool ask(const QUrl& origin, const QString& message, const QString* default_value,
             QString* result)
    {
        if (!host_ || dialog_)
            return false;
        auto* dialog = new QDialog(host_->window());
        dialog->setObjectName(QStringLiteral("page_dialog"));
        dialog->setWindowTitle(dialog_title(origin));
        dialog->setWindowModality(Qt::NonModal);
        auto* layout = new QVBoxLayout(dialog);
        auto* label = new QLabel(message, dialog);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
        QLineEdit* input = nullptr;
        if (default_value) {
            input = new QLineEdit(*default_value, dialog);
            input->setObjectName(QStringLiteral("page_dialog_input"));
            layout->addWidget(input);
        }
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        layout->addWidget(buttons);

        QEventLoop loop;
        QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
        const QPointer<QDialog> alive = dialog;
        dialog_ = dialog;
        dialog_loop_ = &loop;
        dialog->show();
        loop.exec();
        dialog_loop_ = nullptr;
        dialog_ = nullptr;

        const bool accepted = alive && alive->result() == QDialog::Accepted;
        if (accepted && input && result)
            *result = input->text();
        if (alive)
            alive->deleteLater();
        if (orphaned_)
            deleteLater();
        return accepted;
    }

    QWidget* host_;
    bool orphaned_ = false;
    QPointer<QMessageBox> alert_box_;
    QPointer<QDialog> dialog_;
    QEventLoop* dialog_loop_ = nullptr;
};

struct engine_state {
    QWebEngineProfile* profile = nullptr;
    engine_cookie_jar* cookies = nullptr;
    // The portal origin whose page was loaded last: the cookies are its.
    QString cookie_origin;
    QList<QPointer<rg_browser_view>> views;
    // Pages whose view went while they had a question open.
    QList<QPointer<QWebEnginePage>> orphans;
    bool ended = false;
};

engine_state& engine()
{
    static engine_state state;
    return state;
}

// Qt WebEngine ends the whole process when it cannot find its helper, so the
// places it looks in are checked before the engine starts.
bool helper_missing()
{
    const QByteArray named = qgetenv("QTWEBENGINEPROCESS_PATH");
    QStringList candidates;
    if (!named.isEmpty()) {
        candidates << QString::fromLocal8Bit(named);
    } else {
        const QString name = QStringLiteral("/QtWebEngineProcess");
        candidates << QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + name
                   << QCoreApplication::applicationDirPath() + name;
    }
    const bool missing =
        std::none_of(candidates.cbegin(), candidates.cend(), [](const QString& path) {
            const QFileInfo helper(path);
            return helper.isFile() && helper.isExecutable();
        });
    if (missing)
        qCWarning(lc_browser).noquote()
            << "the engine cannot start: no executable helper at" << candidates.join(u", ");
    return missing;
}

QWebEngineProfile* shared_profile()
{
    engine_state& state = engine();
    if (state.profile)
        return state.profile;
    if (state.ended) {
        qCWarning(lc_browser) << "the engine cannot start: it has been shut down";
        return nullptr;
    }
    // No storage name: off the record, so cookies live in memory only and
    // last as long as the process.
    state.profile = new QWebEngineProfile();
    // Pages are asked for the program's language, not the system's.
    state.profile->setHttpAcceptLanguage(QLocale().name().replace(u'_', u'-'));
    state.cookies = new engine_cookie_jar();
    QWebEngineCookieStore* store = state.profile->cookieStore();
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, state.cookies,
                     [jar = state.cookies](const QNetworkCookie& c) { jar->add(c); });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, state.cookies,
                     [jar = state.cookies](const QNetworkCookie& c) { jar->remove(c); });
    return state.profile;
}

} // namespace

rg_browser_view::rg_browser_view(QWidget* parent) : QWidget(parent)
{
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    failure_label_ = new QLabel(QStringLiteral("浏览器无法启动"), this);
    failure_label_->setObjectName(QStringLiteral("browser_failure_label"));
    failure_label_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(failure_label_);

    QWebEngineProfile* profile = helper_missing() ? nullptr : shared_profile();
    if (!profile) {
        show_engine_failure();
        return;
    }
    engine().views.append(this);

    view_ = new QWebEngineView(this);
    view_->setObjectName(QStringLiteral("web_view"));
    page_ = new engine_page(profile, this);
    view_->setPage(page_);
    stack_->addWidget(view_);
    stack_->setCurrentWidget(view_);
    setFocusProxy(view_);

    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                if (status == QWebEnginePage::NormalTerminationStatus)
                    return;
                qCWarning(lc_browser) << "the page process ended abnormally: status" << status
                                      << "exit code" << exit_code;
                show_engine_failure();
            });
    connect(page_, &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) {
                QWebEngineCertificateError decision = error;
                if (trusted_through_portal_ca(error))
                    decision.acceptCertificate();
                else
                    decision.rejectCertificate();
            });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // A reload after a crashed page process brings the page back.
        if (ok && engine_failed_) {
            engine_failed_ = false;
            stack_->setCurrentWidget(view_);
        }
        emit load_finished(ok);
    });

    const auto add_shortcut = [this](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, view_);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    add_shortcut(QKeySequence(Qt::Key_F5),
                 [this] { page_->triggerAction(QWebEnginePage::Reload); });
    add_shortcut(QKeySequence(Qt::ALT | Qt::Key_Left), [this] {
        if (view_->history()->canGoBack())
            view_->back();
    });
    add_shortcut(QKeySequence(Qt::ALT | Qt::Key_Right), [this] {
        if (view_->history()->canGoForward())
            view_->forward();
    });
}

rg_browser_view::~rg_browser_view()
{
    engine().views.removeAll(QPointer<rg_browser_view>(this));
    engine().views.removeAll(QPointer<rg_browser_view>());
    // The page goes before its view, as Qt WebEngine expects.
    auto* page = static_cast<engine_page*>(page_);
    if (page && page->in_dialog()) {
        page->orphan();
        engine().orphans.append(page);
    } else {
        delete page;
    }
    delete view_;
}

void rg_browser_view::show_engine_failure()
{
    engine_failed_ = true;
    stack_->setCurrentWidget(failure_label_);
    emit load_finished(false);
}

void rg_browser_view::set_zoom_factor(float factor)
{
    double wanted = factor;
    if (!(wanted > 0))
        wanted = 1.0;
    zoom_ = std::clamp(wanted, min_zoom_factor, max_zoom_factor);
    if (page_)
        page_->setZoomFactor(zoom_);
}

float rg_browser_view::zoom_factor() const
{
    return static_cast<float>(page_ ? page_->zoomFactor() : zoom_);
}

void rg_browser_view::load_url(const QString& url)
{
    if (page_)
        page_->load(QUrl(url));
}

void rg_browser_view::load_portal_page(const QString& url)
{
    if (!page_)
        return;
    engine_state& state = engine();
    const QString origin = url_origin_text(url);
    if (origin == state.cookie_origin) {
        load_url(url);
        return;
    }
    state.cookie_origin = origin;
    // Chromium matches cookies by host alone: those of another portal on
    // this host, at another port or scheme, would go with this page.
    page_->profile()->cookieStore()->deleteAllCookies();
    if (state.cookies->empty()) {
        load_url(url);
        return;
    }
    // The engine deletes them on its own thread and then tells each removal:
    // the page may load once the last is told.
    pending_url_ = url;
    const auto load_pending = [this] {
        disconnect(cookies_removed_);
        const QString pending = std::exchange(pending_url_, QString());
        if (!pending.isEmpty())
            load_url(pending);
    };
    cookies_removed_ = connect(page_->profile()->cookieStore(),
                               &QWebEngineCookieStore::cookieRemoved, this, [load_pending] {
                                   if (engine().cookies->empty())
                                       load_pending();
                               });
    QTimer::singleShot(cookie_deletion_limit_ms, this, [this, load_pending] {
        if (pending_url_.isEmpty())
            return;
        qCWarning(lc_browser) << "the engine did not tell the removal of every cookie in time";
        engine().cookies->clear();
        load_pending();
    });
}

void rg_browser_view::set_portal_ca_file(const QString& portal_url, const QString& ca_file)
{
    portal_ca_ = rg_portal_ca::from_file(ca_file);
    portal_host_ = portal_ca_.empty() ? QString() : url_host(portal_url);
}

bool rg_browser_view::trusted_through_portal_ca(const QWebEngineCertificateError& error) const
{
    // Only the error that an authority unknown to the engine causes; the
    // engine names the worst one, so a chain with a further fault that it
    // ranks higher (revoked, say) stays refused.
    if (portal_ca_.empty() || !error.isOverridable() ||
        error.type() != QWebEngineCertificateError::CertificateAuthorityInvalid)
        return false;
    const QString host = error.url().host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty() || host != portal_host_)
        return false;
    QList<QByteArray> chain;
    for (const QSslCertificate& certificate : error.certificateChain())
        chain.append(certificate.toDer());
    return portal_ca_.verifies(chain, host);
}

void rg_browser_view::run_script(const QString& script)
{
    if (page_ && !engine_failed_)
        page_->runJavaScript(script, QWebEngineScript::MainWorld);
}

QString rg_browser_view::current_url() const
{
    return page_ ? page_->url().toString() : QString();
}

rg_request_cookie rg_browser_view::cookie_for(const QUrl& url) const
{
    if (!page_ || engine_failed_ || !engine().cookies || !url.isValid())
        return {};
    const bool https = url.scheme() == QLatin1String("https");
    QStringList any_scheme;
    QStringList https_only;
    for (const QNetworkCookie& cookie : engine().cookies->cookiesForUrl(url)) {
        const QString pair = QString::fromUtf8(cookie.name() + '=' + cookie.value());
        if (!cookie.isSecure())
            any_scheme << pair;
        else if (https)
            https_only << pair;
    }
    return {any_scheme.join(QStringLiteral("; ")), https_only.join(QStringLiteral("; "))};
}

QString rg_browser_view::user_agent() const
{
    if (!page_ || engine_failed_)
        return {};
    return page_->profile()->httpUserAgent();
}

void shutdown_browser_engine()
{
    engine_state& state = engine();
    state.ended = true;
    const QList<QPointer<rg_browser_view>> views = state.views;
    for (const QPointer<rg_browser_view>& view : views)
        delete view.data();
    state.views.clear();
    for (const QPointer<QWebEnginePage>& page : std::as_const(state.orphans))
        delete page.data();
    state.orphans.clear();
    delete state.cookies;
    state.cookies = nullptr;
    delete state.profile;
    state.profile = nullptr;
}
