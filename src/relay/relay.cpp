// The relay server.
