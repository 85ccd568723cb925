// A script served from the application scheme.
window.fixtureLoaded = true;
