// Injected at document start into every top-level document that gets no page object: the native
// call function that the page channel's module gives each top-level document is taken away before
// any script of the page runs. The native side replaces @@NATIVE@@ (see page_channel.js).
delete window["@@NATIVE@@"];
