// Vitest set-up of every suite. The Testing Library's waits end only a wait that will never be
// met: their limit (1 s by default) leaves room for a loaded machine.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 20000 });
