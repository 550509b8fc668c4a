// The special functions behind the spam probability: the logarithm of the
// gamma function and the regularised incomplete gamma functions, from which
// the chi-square distribution function follows. Double precision
// throughout; the series and the continued fraction stop at a relative step
// of 1.192093e-7, so results are good to about that much. No routine raises
// or keeps state.
#pragma once

namespace qz {

// The chi-square distribution function: IncompleteGamma(DegreesOfFreedom / 2, X / 2).
double ChiSquareProb(double X, double DegreesOfFreedom);
// Regularised lower incomplete gamma P(A, X); 0 when X <= 0 or A <= 0.
double IncompleteGamma(double A, double X);
// Regularised upper incomplete gamma Q(A, X); 1 when X <= 0 or A <= 0.
double IncompleteGammaComplement(double A, double X);
// ln |Gamma(X)|; 0 at 0, at the negative integers and above 1.0383e36.
double LnGamma(double X);

}  // namespace qz
