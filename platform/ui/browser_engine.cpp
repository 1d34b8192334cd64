#include "platform/ui/browser_engine.h"

#include "platform/ui/log_category.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QList>
#include <QLocale>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>
#include <QShortcut>
#include <QSslCertificate>
#include <QStackedLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>

namespace {

// Mirrors the engine's cookie store so that the cookies for a URL can be
// matched (domain, path, expiry, secure) without asking the engine.
class engine_cookie_jar : public QNetworkCookieJar {
  public:
    using QNetworkCookieJar::QNetworkCookieJar;

    void add(const QNetworkCookie& cookie) { insertCookie(as_jar_reads_it(cookie)); }
    void remove(const QNetworkCookie& cookie) { deleteCookie(as_jar_reads_it(cookie)); }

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

// Console messages are dropped: one could echo a script the program ran,
// and a quick-fill script carries the password.
class engine_page : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override
    {
    }
};

struct engine_state {
    QWebEngineProfile* profile = nullptr;
    engine_cookie_jar* cookies = nullptr;
    QList<QPointer<rg_browser_view>> views;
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
    page_ = new engine_page(profile, view_);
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
    delete page_;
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

void rg_browser_view::evaluate_script(const QString& script,
                                      std::function<void(const QVariant&)> done)
{
    if (!page_ || engine_failed_)
        return;
    page_->runJavaScript(
        script, QWebEngineScript::MainWorld,
        [guard = QPointer<rg_browser_view>(this), done = std::move(done)](const QVariant& result) {
            if (guard && done)
                done(result);
        });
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
    delete state.cookies;
    state.cookies = nullptr;
    delete state.profile;
    state.profile = nullptr;
}
