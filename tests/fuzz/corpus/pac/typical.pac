function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".example.test") || localHostOrDomainIs(host, "www"))
    return "DIRECT";
  if (isInNet(dnsResolve(host), "127.0.0.0", "255.0.0.0") || shExpMatch(url, "*.internal/*"))
    return "PROXY proxy.example.test:3128; DIRECT";
  if (weekdayRange("MON", "FRI") && timeRange(8, 18) && dateRange("JAN", "DEC"))
    return "PROXY 127.0.0.1:8080";
  if (isResolvable(host) && dnsDomainLevels(host) > 1 && myIpAddress() != "")
    return "SOCKS 127.0.0.1:1080";
  return "PROXY " + toLowerCase("LOCALHOST") + ":" + convert_addr("10.0.0.1");
}
=====
https://user:secret@www.example.test:80/path
