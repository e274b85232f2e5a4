function FindProxyForURL(u, h) { return "PROXY [::1]:notaport"; }
=====
ftp://[::1]:21/x