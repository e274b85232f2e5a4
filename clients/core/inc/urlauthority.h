#ifndef KYTESXI_URLAUTHORITY_H
#define KYTESXI_URLAUTHORITY_H

#include <QString>

// Where the authority ("user:password@host:port") of a URL text lies: after "://" (or from the
// start when there is none) up to the first '/', '?' or '#'. Read from the text as it stands,
// so that a URL Qt would refuse is still found. Plain value, any thread.
struct UrlAuthority {
    int start = 0;
    int end = 0; // one past the last character

    static UrlAuthority of(const QString& url)
    {
        UrlAuthority span;
        const int schemeEnd = url.indexOf(QLatin1String("://"));
        span.start = schemeEnd < 0 ? 0 : schemeEnd + 3;
        span.end = url.size();
        for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int at = url.indexOf(stop, span.start);
            if (at >= 0 && at < span.end)
                span.end = at;
        }
        return span;
    }
};

#endif
